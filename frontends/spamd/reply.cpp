/*
 * Turns a verdict into the exact bytes of a spamd reply. Each verdict reply begins with
 * verdict_head(), to which its builder adds either the bare empty line or a counted content.
 * verdict_reply() is the entry that picks the builder by reply type, and it returns nothing when
 * the reply could not carry what the rules changed. The functions keep no state between calls, and
 * the splitting of a message into header and body rests on one search that the header and body
 * functions share.
 */
#include "frontends/spamd/reply.h"

#include "frontends/request_head/reply_text.h"

#include <algorithm>
#include <cmath>

namespace qd::spamd {
namespace {

constexpr std::string_view status_prefix = "SPAMD/1.5 ";
constexpr std::string_view crlf = "\r\n";

// Fixed notation with two decimals, whatever the process locale says, within
// `max_reply_score` either way; NaN is written as 0.
void append_score(std::string& out, float value)
{
    // This has to come before the clamp: comparisons with NaN are false, so the clamp would hand
    // it through unchanged. Infinities need no case of their own, they end at the bound.
    if (std::isnan(value))
        value = 0.0f;
    // Clamped, the value always fits.
    request_head::append_fixed(out, std::clamp(value, -max_reply_score, max_reply_score), 2);
}

// The verdict head, "Content-length: <size>", the empty line, the content.
std::string with_content(const verdict_t& verdict, std::string_view first, std::string_view second = {})
{
    // Content comes in two parts so that a caller can add a line end without joining strings
    // first. The announced size is the sum: 38 bytes of spam report and CR LF give 40.
    std::string out = verdict_head(verdict);
    request_head::append_content(out, first, second);
    return out;
}

// Where the body starts: just after the first "\r\n\r\n" or "\n\n".
std::optional<std::size_t> body_start(std::string_view message)
{
    // Both styles are tried at each position, so the earliest empty line wins: "A: 1\n\nB:
    // 2\r\n\r\nc" gives 6. Near the end compare() shortens the range it looks at, so a cut-off
    // tail does not match and is not read past.
    for (std::size_t i = 0; i < message.size(); ++i) {
        if (message.compare(i, 4, "\r\n\r\n") == 0)
            return i + 4;
        if (message.compare(i, 2, "\n\n") == 0)
            return i + 2;
    }
    // Different from a start equal to the message size, which means a header block with an empty
    // body.
    return std::nullopt;
}

} // namespace

// The flag comes from the caller and is not derived from the score: not spam with 7.25 is written
// as "false ; 7.25 / 1.00".
verdict_t make_verdict(bool spam, std::optional<float> total_spam_score, std::string message)
{
    verdict_t verdict;
    verdict.spam = spam;
    verdict.threshold = request_head::verdict_threshold(spam);
    verdict.score = request_head::verdict_score(spam, total_spam_score);
    verdict.message = std::move(message);
    return verdict;
}

std::string pong_reply() { return request_head::status_line(status_prefix, 0, "PONG"); }

std::string config_error_reply() { return request_head::status_line(status_prefix, ex_config_code, "EX_CONFIG"); }

std::string unavailable_reply()
{
    return request_head::status_line(status_prefix, ex_unavailable_code, "EX_UNAVAILABLE");
}

// The header is still open when this returns, so each caller has to end it.
std::string verdict_head(const verdict_t& verdict)
{
    std::string out = request_head::status_line(status_prefix, 0, "EX_OK");
    out += "Spam: ";
    out += verdict.spam ? "true" : "false";
    out += " ; ";
    append_score(out, verdict.score);
    out += " / ";
    append_score(out, verdict.threshold);
    out += crlf;
    request_head::append_message_line(out, verdict.message, max_message_text_size);
    return out;
}

std::string check_reply(const verdict_t& verdict) { return verdict_head(verdict) + std::string(crlf); }

std::string symbols_reply(const verdict_t& verdict) { return with_content(verdict, symbol_text); }

std::string report_reply(const verdict_t& verdict)
{
    // spamd ends the report with a line end, and counts it.
    return with_content(verdict, verdict.spam ? spam_report_text : clean_report_text, crlf);
}

std::string report_ifspam_reply(const verdict_t& verdict)
{
    // Empty content still gets a length line, so spamc is told to expect zero bytes.
    return verdict.spam ? report_reply(verdict) : with_content(verdict, {});
}

std::string process_reply(const verdict_t& verdict, std::string_view message) { return with_content(verdict, message); }

// Uses up the caller's message, which must not be read afterwards.
std::string process_reply_in_place(const verdict_t& verdict, std::string&& message)
{
    return request_head::with_content_in_place(verdict_head(verdict), std::move(message));
}

std::string headers_reply(const verdict_t& verdict, std::string_view message)
{
    return with_content(verdict, header_block(message));
}

std::string header_block(std::string_view message)
{
    if (const auto start = body_start(message))
        return std::string(message.substr(0, *start));
    // All header: end it with an empty line in the style of its line ends.
    std::string block(message);
    // Tested first because back() needs at least one character.
    if (block.empty())
        block += crlf;
    else if (block.back() != '\n')
        block += "\r\n\r\n";
    else if (block.size() >= 2 && block[block.size() - 2] == '\r')
        block += crlf;
    else
        block += '\n';
    return block;
}

// The result points into the argument's bytes and is valid only as long as they are.
std::string_view body_of(std::string_view message)
{
    const auto start = body_start(message);
    return start ? message.substr(*start) : std::string_view{};
}

bool reply_reads_received(ReplyType type) { return type == REPLY_PROCESS || type == REPLY_HEADERS; }

// Takes the received message by value, so a caller that is done with it can move it in. A break
// leads to the empty result at the end, as does a type that matches no case.
std::optional<std::string> verdict_reply(ReplyType type, const verdict_t& verdict, std::string received,
                                         const std::string* changed)
{
    switch (type) {
    case REPLY_CHECK:
        if (!changed)
            return check_reply(verdict);
        break;
    case REPLY_SYMBOLS:
        if (!changed)
            return symbols_reply(verdict);
        break;
    case REPLY_REPORT:
        if (!changed)
            return report_reply(verdict);
        break;
    case REPLY_REPORT_IFSPAM:
        if (!changed)
            return report_ifspam_reply(verdict);
        break;
    case REPLY_PROCESS:
        // Unchanged, the received message becomes the reply: no copy.
        return changed ? process_reply(verdict, *changed) : process_reply_in_place(verdict, std::move(received));
    case REPLY_HEADERS:
        if (!changed)
            return headers_reply(verdict, received);
        // Equal bodies mean that only header fields differ, so the new header can go out over the
        // body spamc still has. Two messages without an empty line both count as having no body
        // and pass.
        if (body_of(*changed) == body_of(received))
            return headers_reply(verdict, *changed);
        break;
    }
    return std::nullopt;
}

} // namespace qd::spamd
