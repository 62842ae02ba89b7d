// The rspamd replies byte for byte, against the reply grammar of the
// line-based protocol.
#include "frontends/rspamd/reply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qd::rspamd {
namespace {

using namespace std::string_literals;
using action_t = qz::RuleAction;

// Without a total score, clean mail scores 0 against a threshold of 1.
const verdict_t clean = make_verdict(false, std::nullopt, action_t::ACTION_NOT_SET);
// Spam without a total score gets 1 against a threshold of 0; the description adds a Message line
// to the head.
const verdict_t rejected = make_verdict(true, std::nullopt, action_t::kReject, "Blocked by policy");

const std::string clean_head =
    "RSPAMD/1.1 0 EX_OK\r\nMetric: default; false; 0.000000 / 1.000000 / 1.000000\r\nAction: no action\r\n";
// Ends after the Metric line, so that each spam case spells out its own Action and Message lines.
const std::string spam_metric = "RSPAMD/1.1 0 EX_OK\r\nMetric: default; true; 1.000000 / 0.000000 / 0.000000\r\n";

TEST(RspamdReply, ActionType)
{
    // Covers each action with a mapping of its own, then some that reach the default branch and
    // must stay "no action".
    const std::vector<std::pair<action_t::ActionCase, ActionType>> cases = {
        {action_t::ACTION_NOT_SET, NO_ACTION}, {action_t::kBlockAsMatch, REJECT}, {action_t::kBlockAsBlacklist, REJECT},
        {action_t::kReject, REJECT},           {action_t::kDiscard, REJECT},      {action_t::kTempfail, SOFT_REJECT},
        {action_t::kPass, NO_ACTION},          {action_t::kRepack, NO_ACTION},    {action_t::kAddHeader, NO_ACTION},
    };
    // EXPECT_EQ carries on after a failure, so the action is printed to tell which pair was wrong.
    for (const auto& [action, type] : cases)
        EXPECT_EQ(action_type_for(action), type) << action;
}

// Compares whole replies, so a missing line end, a stray space or a changed number of decimals
// fails the case.
TEST(RspamdReply, Bytes)
{
    // 30 bytes: 22 for the From line with its CRLF, 2 for the empty line and 6 for the body line.
    // The "process" case spells this number out, so changing the text means changing it there too.
    const std::string message = "From: a@example.test\r\n\r\nbody\r\n";
    struct case_t {
        const char* label;
        std::string reply;
        std::string bytes;
    };
    // Two cases need care. In the one with line ends, CR, LF and NUL each become one space, so
    // CRLF leaves two; the `s` suffix keeps the text after the NUL in the string. In the cut case,
    // 1023 letters and a three-byte sequence make 1026 bytes; cutting at 1024 would keep one byte
    // of the sequence, so the text ends at 1023.
    const std::vector<case_t> cases = {
        {"pong", pong_reply(), "RSPAMD/1.1 0 PONG\r\n"},
        {"config error", config_error_reply(), "RSPAMD/1.1 78 EX_CONFIG\r\n"},
        {"unavailable", unavailable_reply(), "RSPAMD/1.1 69 EX_UNAVAILABLE\r\n"},
        {"check clean", check_reply(clean), clean_head},
        {"symbols clean", symbols_reply(clean), clean_head + "Symbol: TAVRI\r\n"},
        {"process clean, empty", process_reply(clean, ""), clean_head + "Content-length: 0\r\n\r\n"},
        {"process", process_reply(clean, message), clean_head + "Content-length: 30\r\n\r\n" + message},
        {"reject with description", check_reply(rejected),
         spam_metric + "Action: reject\r\nMessage: Blocked by policy\r\n"},
        {"reject without description", check_reply(make_verdict(true, std::nullopt, action_t::kReject)),
         spam_metric + "Action: reject\r\n"},
        {"tempfail", check_reply(make_verdict(true, std::nullopt, action_t::kTempfail, "Try later")),
         spam_metric + "Action: soft reject\r\nMessage: Try later\r\n"},
        {"discard", check_reply(make_verdict(true, std::nullopt, action_t::kDiscard)),
         spam_metric + "Action: reject\r\n"},
        {"pass with score", check_reply(make_verdict(false, 7.5f, action_t::kPass)),
         "RSPAMD/1.1 0 EX_OK\r\nMetric: default; false; 7.500000 / 1.000000 / 1.000000\r\nAction: no action\r\n"},
        {"action outside the enumeration", check_reply(verdict_t{false, 0.0f, 1.0f, static_cast<ActionType>(42), {}}),
         "RSPAMD/1.1 0 EX_OK\r\nMetric: default; false; 0.000000 / 1.000000 / 1.000000\r\nAction: 42\r\n"},
        {"message with line ends",
         check_reply(make_verdict(true, std::nullopt, action_t::kReject, "a\r\nSymbol: X\nb\0c"s)),
         spam_metric + "Action: reject\r\nMessage: a  Symbol: X b c\r\n"},
        {"message cut before a split sequence",
         check_reply(make_verdict(true, std::nullopt, action_t::kReject,
                                  std::string(max_message_text_size - 1, 'x') + "\xe2\x82\xac")),
         spam_metric + "Action: reject\r\nMessage: " + std::string(max_message_text_size - 1, 'x') + "\r\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.reply, c.bytes) << c.label;
}

// Checks which builder each type selects, with and without a change; the bytes of those builders
// are pinned by the test above.
TEST(RspamdReply, VerdictReplyByType)
{
    const std::string received = "Subject: hi\r\n\r\nbody\r\n";
    // Differs from `received` in a header field, and so in length, which makes a PROCESS reply
    // built from the wrong message fail.
    const std::string changed = "Subject: hi\r\nX-Tag: yes\r\n\r\nbody\r\n";
    struct case_t {
        const char* label;
        ReplyType type;
        const std::string* changed;
        std::optional<std::string> reply;
    };
    // The last row casts a number outside the reply types: it matches no case of the switch and
    // has to give no reply, even without a change.
    const std::vector<case_t> cases = {
        {"check", REPLY_CHECK, nullptr, check_reply(rejected)},
        {"symbols", REPLY_SYMBOLS, nullptr, symbols_reply(rejected)},
        {"process unchanged", REPLY_PROCESS, nullptr, process_reply(rejected, received)},
        {"process changed", REPLY_PROCESS, &changed, process_reply(rejected, changed)},
        {"check changed", REPLY_CHECK, &changed, std::nullopt},
        {"symbols changed", REPLY_SYMBOLS, &changed, std::nullopt},
        {"no such type", static_cast<ReplyType>(3), nullptr, std::nullopt},
    };
    // `received` is copied for each call, so a reply made in its buffer leaves the text intact for
    // the next row. An absent reply equals only `std::nullopt`, not an empty string.
    for (const auto& c : cases)
        EXPECT_EQ(verdict_reply(c.type, rejected, received, c.changed), c.reply) << c.label;
}

} // namespace
} // namespace qd::rspamd
