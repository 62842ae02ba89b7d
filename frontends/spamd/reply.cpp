#include "frontends/spamd/reply.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace qd::spamd {
namespace {

constexpr std::string_view status_prefix = "SPAMD/1.5 ";
constexpr std::string_view crlf = "\r\n";

// Fixed notation with two decimals, whatever the process locale says, within
// `max_reply_score` either way; NaN is written as 0.
void append_score(std::string& out, float value)
{
    if (std::isnan(value))
        value = 0.0f;
    value = std::clamp(value, -max_reply_score, max_reply_score);
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 2);
    out.append(buffer, result.ptr);
}

// `text` as the rest of one header line: CR, LF and NUL become spaces, and
// it is cut to `max_size` bytes, back to the start of a UTF-8 sequence that
// the cut would split.
void append_line_text(std::string& out, std::string_view text, std::size_t max_size)
{
    std::size_t size = text.size();
    if (size > max_size) {
        size = max_size;
        // Continuation bytes are 10xxxxxx; drop the sequence they belong to.
        while (size > 0 && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80)
            --size;
    }
    for (const char c : text.substr(0, size))
        out += (c == '\r' || c == '\n' || c == '\0') ? ' ' : c;
}

std::string error_reply(int code, std::string_view text)
{
    char number[16];
    std::snprintf(number, sizeof number, "%d", code);
    std::string out(status_prefix);
    out += number;
    out += ' ';
    out += text;
    out += crlf;
    return out;
}

// The verdict head, "Content-length: <size>", the empty line, the content.
std::string with_content(const verdict_t& verdict, std::string_view first, std::string_view second = {})
{
    std::string out = verdict_head(verdict);
    out.reserve(out.size() + 32 + first.size() + second.size());
    out += "Content-length: ";
    out += std::to_string(first.size() + second.size());
    out += crlf;
    out += crlf;
    out += first;
    out += second;
    return out;
}

// Where the body starts: just after the first "\r\n\r\n" or "\n\n".
std::optional<std::size_t> body_start(std::string_view message)
{
    for (std::size_t i = 0; i < message.size(); ++i) {
        if (message.compare(i, 4, "\r\n\r\n") == 0)
            return i + 4;
        if (message.compare(i, 2, "\n\n") == 0)
            return i + 2;
    }
    return std::nullopt;
}

} // namespace

verdict_t make_verdict(bool spam, std::optional<float> total_spam_score, std::string message)
{
    verdict_t verdict;
    verdict.spam = spam;
    verdict.threshold = spam ? 0.0f : 1.0f;
    verdict.score = total_spam_score ? *total_spam_score : (spam ? 1.0f : 0.0f);
    verdict.message = std::move(message);
    return verdict;
}

std::string pong_reply()
{
    return std::string(status_prefix) + "0 PONG\r\n";
}

std::string ex_config_reply()
{
    return error_reply(ex_config_code, "EX_CONFIG");
}

std::string ex_unavailable_reply()
{
    return error_reply(ex_unavailable_code, "EX_UNAVAILABLE");
}

std::string verdict_head(const verdict_t& verdict)
{
    std::string out(status_prefix);
    out += "0 EX_OK\r\nSpam: ";
    out += verdict.spam ? "true" : "false";
    out += " ; ";
    append_score(out, verdict.score);
    out += " / ";
    append_score(out, verdict.threshold);
    out += crlf;
    if (!verdict.message.empty()) {
        out += "Message: ";
        append_line_text(out, verdict.message, max_message_text_size);
        out += crlf;
    }
    return out;
}

std::string check_reply(const verdict_t& verdict)
{
    return verdict_head(verdict) + std::string(crlf);
}

std::string symbols_reply(const verdict_t& verdict)
{
    return with_content(verdict, symbol_text);
}

std::string report_reply(const verdict_t& verdict)
{
    // spamd ends the report with a line end, and counts it.
    return with_content(verdict, verdict.spam ? spam_report_text : clean_report_text, crlf);
}

std::string report_ifspam_reply(const verdict_t& verdict)
{
    return verdict.spam ? report_reply(verdict) : with_content(verdict, {});
}

std::string process_reply(const verdict_t& verdict, std::string_view message)
{
    return with_content(verdict, message);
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

std::string_view body_of(std::string_view message)
{
    const auto start = body_start(message);
    return start ? message.substr(*start) : std::string_view{};
}

std::optional<std::string> verdict_reply(ReplyType type,
                                         const verdict_t& verdict,
                                         std::string_view received,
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
        return process_reply(verdict, changed ? std::string_view(*changed) : received);
    case REPLY_HEADERS:
        if (!changed)
            return headers_reply(verdict, received);
        if (body_of(*changed) == body_of(received))
            return headers_reply(verdict, *changed);
        break;
    }
    return std::nullopt;
}

} // namespace qd::spamd
