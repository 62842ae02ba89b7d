// Replies of the line-based rspamd front end, as the bytes its clients read.
//
// Sans-I/O: each function builds one whole reply; the endpoint writes it with
// one write and closes the connection after it, which is what marks the end
// of the reply. Every reply starts with the status line
// "RSPAMD/1.1 <code> <text>\r\n". A verdict reply goes on with
//   "Metric: default; <true|false>; <score> / <threshold> / <threshold>\r\n"
//   "Action: <action text>\r\n"
//   "Message: <text>\r\n"             only when there is a text
// then "Symbol: TAVRI\r\n" for SYMBOLS, or for PROCESS
//   "Content-length: <size>\r\n\r\n" and exactly <size> bytes of message.
// Scores are written in fixed notation with six decimals.
//
// The "Message: " text is one header line: CR, LF and NUL are replaced by
// spaces so that a rule's description can never add or end reply lines, and
// it is cut to at most `max_message_text_size` bytes, before a UTF-8
// sequence that would be split.
#pragma once

#include "rspamd.pb.h"
#include "rules.pb.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qd::rspamd {

// Header lines of a verdict are meant to be read by line-buffered clients;
// a rule's description needs far less than this.
inline constexpr std::size_t max_message_text_size = 1024;

// The status codes of the error replies (sysexits values).
inline constexpr int ex_unavailable_code = 69;
inline constexpr int ex_config_code = 78;

struct verdict_t {
    bool spam = false;
    float score = 0.0f;
    float threshold = 1.0f;
    ActionType action = NO_ACTION;
    std::string message; // text of the "Message: " line; none when empty
};

// The action word for the action of the head rule that decided the verdict
// (`qz::RuleAction::ACTION_NOT_SET` when no rule is left): "reject" for the
// blocking actions, reject and discard, "soft reject" for tempfail, "no
// action" for everything else.
ActionType action_type_for(qz::RuleAction::ActionCase head_action);

// The verdict of a decided rule set: the threshold is 0 for spam and 1
// otherwise; the score is the rule set's `total_spam_score` when it has one,
// else 1 for spam and 0 otherwise. `message` is the reject or tempfail
// description, or empty.
verdict_t make_verdict(bool spam, std::optional<float> total_spam_score, qz::RuleAction::ActionCase head_action,
                       std::string message = {});

// Fixed replies.
std::string pong_reply();         // "RSPAMD/1.1 0 PONG\r\n"
std::string config_error_reply(); // "RSPAMD/1.1 78 EX_CONFIG\r\n"
std::string unavailable_reply();  // "RSPAMD/1.1 69 EX_UNAVAILABLE\r\n"

// The status line, the "Metric", "Action" and optional "Message" lines.
std::string verdict_head(const verdict_t& verdict);

std::string check_reply(const verdict_t& verdict);   // the head alone
std::string symbols_reply(const verdict_t& verdict); // the head and "Symbol: TAVRI\r\n"
// The head, "Content-length", the empty line and `message`, which is the
// whole message to hand back.
std::string process_reply(const verdict_t& verdict, std::string_view message);
// The same made in `message`'s own buffer (no copy when it has the room).
std::string process_reply_in_place(const verdict_t& verdict, std::string&& message);

// Whether the reply to `type` is made from the received message (PROCESS):
// only then is it kept while the message is processed.
bool reply_reads_received(ReplyType type);

// The reply to a verdict command. `received` is the message of the request
// (an unchanged PROCESS reply is made in its buffer), `changed` the message
// as the rules left it when they changed it, or null.
// PROCESS hands back the changed message, else the received one, so that a
// client that replaces its mail with the reply never gets an empty mail.
// Returns no reply when the reply type cannot carry the change (a changed
// message under CHECK or SYMBOLS, or a value outside the reply types); the
// client then answers EX_CONFIG.
std::optional<std::string> verdict_reply(ReplyType type, const verdict_t& verdict, std::string received,
                                         const std::string* changed);

} // namespace qd::rspamd
