/*
 * Turns a verdict into the bytes of an rspamd reply, with no I/O and no state kept between calls.
 * `make_verdict` settles threshold, score and action; `verdict_reply` then picks a builder by
 * reply type, and each of those starts from `verdict_head` and adds its own tail. Status line,
 * message line and content framing come from the `request_head` helpers.
 */
#include "frontends/rspamd/reply.h"

#include "frontends/request_head/reply_text.h"
#include "proto/lex_text.h"

namespace qd::rspamd {
namespace {

constexpr std::string_view status_prefix = "RSPAMD/1.1 ";
constexpr std::string_view crlf = "\r\n";

// Fixed notation with six decimals, whatever the process locale says.
void append_score(std::string& out, float value)
{
    // The fallback keeps a number in the field, so the Metric line still has three values when
    // formatting reports failure.
    if (!request_head::append_fixed(out, value, 6))
        out += "0.000000"; // beyond any float's fixed form; kept for completeness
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
    // Takes pass, repack, added headers and an unset action. A new blocking action has to be
    // listed above, or its mail is reported as "no action".
    default:
        return NO_ACTION;
    }
}

verdict_t make_verdict(bool spam, std::optional<float> total_spam_score, qz::RuleAction::ActionCase head_action,
                       std::string message)
{
    verdict_t verdict;
    verdict.spam = spam;
    verdict.threshold = request_head::verdict_threshold(spam);
    // A given score never changes `spam`: 7.5 on clean mail is written as "false; 7.500000 /
    // 1.000000 / 1.000000", although it exceeds the threshold.
    verdict.score = request_head::verdict_score(spam, total_spam_score);
    verdict.action = action_type_for(head_action);
    verdict.message = std::move(message);
    return verdict;
}

std::string pong_reply() { return request_head::status_line(status_prefix, 0, "PONG"); }

std::string config_error_reply() { return request_head::status_line(status_prefix, ex_config_code, "EX_CONFIG"); }

std::string unavailable_reply()
{
    return request_head::status_line(status_prefix, ex_unavailable_code, "EX_UNAVAILABLE");
}

std::string verdict_head(const verdict_t& verdict)
{
    std::string out = request_head::status_line(status_prefix, 0, "EX_OK");
    out += "Metric: default; ";
    out += verdict.spam ? "true" : "false";
    out += "; ";
    append_score(out, verdict.score);
    out += " / ";
    append_score(out, verdict.threshold);
    out += " / ";
    // The line has two threshold fields but a verdict holds one value, so it is written twice.
    append_score(out, verdict.threshold);
    out += "\r\nAction: ";
    out += qz::enum_text(verdict.action);
    out += crlf;
    request_head::append_message_line(out, verdict.message, max_message_text_size);
    return out;
}

std::string check_reply(const verdict_t& verdict) { return verdict_head(verdict); }

std::string symbols_reply(const verdict_t& verdict) { return verdict_head(verdict) + "Symbol: TAVRI\r\n"; }

std::string process_reply(const verdict_t& verdict, std::string_view message)
{
    std::string out = verdict_head(verdict);
    request_head::append_content(out, message);
    return out;
}

std::string process_reply_in_place(const verdict_t& verdict, std::string&& message)
{
    return request_head::with_content_in_place(verdict_head(verdict), std::move(message));
}

// Must stay in step with `verdict_reply`: a type whose reply uses `received` has to return true
// here.
bool reply_reads_received(ReplyType type) { return type == REPLY_PROCESS; }

std::optional<std::string> verdict_reply(ReplyType type, const verdict_t& verdict, std::string received,
                                         const std::string* changed)
{
    switch (type) {
    case REPLY_CHECK:
        // These replies have no place for a message, so a change is refused instead of being
        // silently lost.
        if (!changed)
            return check_reply(verdict);
        break;
    case REPLY_SYMBOLS:
        if (!changed)
            return symbols_reply(verdict);
        break;
    case REPLY_PROCESS:
        // Unchanged, the received message becomes the reply: no copy.
        return changed ? process_reply(verdict, *changed) : process_reply_in_place(verdict, std::move(received));
    }
    return std::nullopt;
}

} // namespace qd::rspamd
