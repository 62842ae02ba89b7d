/*
 * Builds mail messages in memory from one seeded random generator. make_corpus() hands the same
 * generator to make_mail() for one message after the other, and every draw moves its state on, so
 * adding, dropping or reordering a draw changes what is generated after it. make_mail() settles
 * size and markers first, then addresses and header fields, and last the body, where a multipart
 * message's attachment fills up what the text leaves of the target size.
 */
#include "bench/mail_corpus.h"

#include <array>
#include <cmath>
#include <random>

namespace qd::bench {

namespace {

constexpr std::array<const char*, 40> words = {
    "the",     "quarterly", "report",   "attached", "please",  "review",  "meeting",  "tomorrow", "invoice", "payment",
    "account", "shipping",  "order",    "delivery", "team",    "project", "schedule", "update",   "budget",  "customer",
    "support", "request",   "ticket",   "thanks",   "regards", "office",  "monday",   "friday",   "draft",   "contract",
    "signed",  "numbers",   "forecast", "holiday",  "server",  "release", "notes",    "minutes",  "agenda",  "summary"};

const char base64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

class generator_t {
public:
    explicit generator_t(std::uint32_t seed) : random_(seed) {}

    std::size_t between(std::size_t low, std::size_t high)
    {
        // Both ends are included. The standard fixes the output of std::mt19937 but not that of
        // the distributions, so another standard library can give other messages for the same
        // seed.
        return std::uniform_int_distribution<std::size_t>(low, high)(random_);
    }
    bool chance(double p) { return std::bernoulli_distribution(p)(random_); }

    // Text lines of about 70 characters up to `size` bytes.
    std::string text(std::size_t size)
    {
        std::string out;
        std::string line;
        // Only finished lines count towards `size`, so the loop ends just after a flush: the last
        // line is then a single word and the result a little longer than `size`. A size of 0 gives
        // one empty line.
        while (out.size() < size) {
            const char* w = words[between(0, words.size() - 1)];
            // The 1 stands for the blank before the word: a line of 64 characters still takes a
            // word of 7 (72 in all), but a word of 8 starts a new line.
            if (line.size() + 1 + std::char_traits<char>::length(w) > 72) {
                out += line;
                out += "\r\n";
                line.clear();
            }
            if (!line.empty())
                line.push_back(' ');
            line += w;
        }
        out += line;
        out += "\r\n";
        return out;
    }

    // Base64 lines of 76 characters, `size` bytes in all.
    std::string base64(std::size_t size)
    {
        std::string out;
        // `size` counts the base64 characters; line ends come on top, 2 bytes for every 76
        // characters, hence size / 38. 1024 characters make 13 full lines and one of 36.
        out.reserve(size + size / 38);
        std::size_t column = 0;
        for (std::size_t i = 0; i < size; ++i) {
            out.push_back(base64_alphabet[between(0, 63)]);
            if (++column == 76) {
                out += "\r\n";
                column = 0;
            }
        }
        out += "\r\n";
        return out;
    }

    std::string name(std::size_t n)
    {
        std::string out;
        for (std::size_t i = 0; i < n; ++i)
            out.push_back(char('a' + between(0, 25)));
        return out;
    }

private:
    std::mt19937 random_;
};

mail_t make_mail(generator_t& g, std::size_t index, const corpus_options_t& options)
{
    mail_t m;
    // Sizes spread evenly on a log scale from 3 KB to 100 KB.
    const double scale = std::log(100.0 * 1024) - std::log(3.0 * 1024);
    // The draw is the position on the log scale: 0 gives 3072 bytes, 500 about 17,700 (the
    // geometric mean of the ends) and 1000 about 102,400.
    const auto target = std::size_t(3.0 * 1024 * std::exp(scale * double(g.between(0, 1000)) / 1000.0));
    m.multipart = g.chance(0.35);
    m.wants_change = g.chance(options.change_ratio);
    m.wants_reject = g.chance(options.reject_ratio);

    const std::string from = g.name(6) + "@" + g.name(8) + ".example";
    m.sender = from;
    const std::size_t rcpts = g.between(1, 3);
    for (std::size_t i = 0; i < rcpts; ++i)
        m.recipients.push_back(g.name(5) + "@corp.example");

    // The index keeps Message-IDs distinct within a corpus even if the random letters repeat.
    const std::string id = g.name(12) + "." + std::to_string(index);
    auto& h = m.headers;
    h.emplace_back("Received", "from mx." + g.name(7) + ".example (mx.example [192.0.2." +
                                   std::to_string(g.between(1, 254)) + "])\r\n\tby mail.corp.example with ESMTPS id " +
                                   g.name(10) + "; Mon, 21 Dec 2026 10:00:00 +0000");
    h.emplace_back("Received", "from localhost by mx.example with ESMTP; Mon, 21 Dec 2026 09:59:58 +0000");
    h.emplace_back("Message-ID", "<" + id + "@" + g.name(8) + ".example>");
    h.emplace_back("Date", "Mon, 21 Dec 2026 09:59:57 +0000");
    std::string display = g.name(5);
    display += ' ';
    display += g.name(7);
    h.emplace_back("From", "\"" + display + "\" <" + from + ">");
    std::string to;
    for (const auto& r : m.recipients)
        to += (to.empty() ? "" : ", ") + r;
    h.emplace_back("To", to);
    h.emplace_back("Subject", std::string(words[g.between(0, words.size() - 1)]) + " " +
                                  words[g.between(0, words.size() - 1)] + " " + std::to_string(index));
    h.emplace_back("MIME-Version", "1.0");
    if (m.wants_change)
        h.emplace_back("X-Spam-Flag", "YES");

    std::string text = g.text(m.multipart ? g.between(800, 4000) : target);
    if (m.wants_reject)
        text += "QUILD-BENCH-REJECT\r\n";
    if (!m.multipart) {
        h.emplace_back("Content-Type", "text/plain; charset=us-ascii");
        h.emplace_back("Content-Transfer-Encoding", "7bit");
        m.body = std::move(text);
        return m;
    }
    // Neither the word list nor the base64 alphabet contains '=', so no generated line can be
    // mistaken for this boundary.
    const std::string boundary = "=_bench_" + g.name(16);
    h.emplace_back("Content-Type", "multipart/mixed;\r\n\tboundary=\"" + boundary + "\"");
    std::string& b = m.body;
    b += "This is a multi-part message in MIME format.\r\n\r\n";
    b += "--" + boundary + "\r\n";
    b += "Content-Type: text/plain; charset=us-ascii\r\nContent-Transfer-Encoding: 7bit\r\n\r\n";
    b += text;
    b += "\r\n--" + boundary + "\r\n";
    const bool pdf = g.chance(0.5);
    const std::string file = g.name(8) + (pdf ? ".pdf" : ".png");
    b += std::string("Content-Type: ") + (pdf ? "application/pdf" : "image/png") + "; name=\"" + file + "\"\r\n";
    b += "Content-Disposition: attachment; filename=\"" + file + "\"\r\n";
    b += "Content-Transfer-Encoding: base64\r\n\r\n";
    // The comparison keeps the unsigned subtraction from wrapping when the text already fills the
    // target; the attachment then gets 1024 characters. With a target of 20001 and 2500 bytes so
    // far, room is 16989, cut to 16988 below because base64 comes in groups of four.
    const std::size_t room = target > b.size() + 512 ? target - b.size() - 512 : 1024;
    b += g.base64(room - room % 4);
    b += "\r\n--" + boundary + "--\r\n";
    return m;
}

} // namespace

std::vector<mail_t> make_corpus(std::size_t count, const corpus_options_t& options)
{
    // One generator serves the whole corpus, so with equal options a smaller corpus is the
    // beginning of a larger one.
    generator_t g(options.seed);
    std::vector<mail_t> corpus;
    corpus.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        corpus.push_back(make_mail(g, i, options));
    return corpus;
}

} // namespace qd::bench
