#include "frontends/rspamd/reply.h"

#include "proto/lex_text.h"

#include <charconv>
#include <cstdio>

namespace qd::rspamd {
namespace {

constexpr std::string_view status_prefix = "RSPAMD/1.1 ";
constexpr std::string_view crlf = "\r\n";

// Fixed notation with six decimals, whatever the process locale says.
void append_score(std::string& out, float value)
{
    char buffer[80];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 6);
    if (result.ec == std::errc{})
        out.append(buffer, result.ptr);
    else
        out += "0.000000"; // beyond any float's fixed form; kept for completeness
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

} // namespace

ActionType action_type_for(qz::RuleAction::ActionCase head_action)
{
    switch (head_action) {
    case qz::RuleAction::kBlockAsMatch:
    case qz::RuleAction::kBlockAsBlacklist:
    case qz::RuleAction::kReject:
    case qz::RuleAction::kDiscard:
        return REJECT;
    case qz::RuleAction::kTempfail:
        return SOFT_REJECT;
    default:
        return NO_ACTION;
    }
}

verdict_t make_verdict(bool spam,
                       std::optional<float> total_spam_score,
                       qz::RuleAction::ActionCase head_action,
                       std::string message)
{
    verdict_t verdict;
    verdict.spam = spam;
    verdict.threshold = spam ? 0.0f : 1.0f;
    verdict.score = total_spam_score ? *total_spam_score : (spam ? 1.0f : 0.0f);
    verdict.action = action_type_for(head_action);
    verdict.message = std::move(message);
    return verdict;
}

std::string pong_reply()
{
    return std::string(status_prefix) + "0 PONG\r\n";
}

std::string config_error_reply()
{
    return error_reply(ex_config_code, "EX_CONFIG");
}

std::string unavailable_reply()
{
    return error_reply(ex_unavailable_code, "EX_UNAVAILABLE");
}

std::string reply_head(const verdict_t& verdict)
{
    std::string out(status_prefix);
    out += "0 EX_OK\r\nMetric: default; ";
    out += verdict.spam ? "true" : "false";
    out += "; ";
    append_score(out, verdict.score);
    out += " / ";
    append_score(out, verdict.threshold);
    out += " / ";
    append_score(out, verdict.threshold);
    out += "\r\nAction: ";
    out += qz::enum_text(verdict.action);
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
    return reply_head(verdict);
}

std::string symbols_reply(const verdict_t& verdict)
{
    return reply_head(verdict) + "Symbol: TAVRI\r\n";
}

std::string process_reply(const verdict_t& verdict, std::string_view message)
{
    std::string out = reply_head(verdict);
    out += "Content-length: ";
    out += std::to_string(message.size());
    out += "\r\n\r\n";
    out += message;
    return out;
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
    case REPLY_PROCESS:
        return process_reply(verdict, changed ? std::string_view(*changed) : received);
    }
    return std::nullopt;
}

} // namespace qd::rspamd
