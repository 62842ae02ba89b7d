// Canonical envelope addresses: the spellings an MTA accepts for one
// mailbox come out as that mailbox.
#include "rules/conditions/mailbox.h"

#include "rules/conditions/conditions.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

namespace qd::rules::conditions {
namespace {

// Checks the canonical form first by itself, over a table of spellings, and then through the
// envelope conditions that use it. The condition tests parse rule conditions from text, give them
// differently spelled senders and recipients, and look at the result and the recorded pattern.
TEST(CanonicalMailbox, SpellingsOfOneMailbox)
{
    // Besides the plain spellings, the table holds a quoted "@" that belongs to the local part, an
    // escaped quote that stays as a character, an address literal, and texts without a domain,
    // which must pass through without one.
    const std::pair<const char*, const char*> rows[] = {
        {"spammer@client.test", "spammer@client.test"},
        {"\"spammer\"@client.test", "spammer@client.test"},
        {"\"spam\\mer\"@client.test", "spammer@client.test"},
        {"sp\\ammer@client.test", "spammer@client.test"},
        {"spammer@client.test.", "spammer@client.test"},
        {"spammer@client.test..", "spammer@client.test"},
        {"@relay.example:spammer@client.test", "spammer@client.test"},
        {"@one.example,@two.example:\"spammer\"@client.test.", "spammer@client.test"},
        {"<@relay.example:spammer@client.test>", "spammer@client.test"},
        {"\"spammer@other.test\"@client.test", "spammer@other.test@client.test"},
        {"\"a\\\"b\"@client.test", "a\"b@client.test"},
        {"\"first last\"@client.test", "first last@client.test"},
        {"postmaster", "postmaster"},
        {"", ""},
        {"<>", ""},
        {"\"unclosed@client.test", "unclosed@client.test"},
        {"trailing\\", "trailing\\"},
        {"user@[192.0.2.1]", "user@[192.0.2.1]"},
    };
    for (const auto& [sent, canonical] : rows)
        EXPECT_EQ(canonical_mailbox(sent), canonical) << sent;
}

// A text that does not parse marks the test as failed here, with the text shown, and does not end
// it.
qz::RuleCondition condition(const std::string& text)
{
    qz::RuleCondition c;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &c)) << text;
    return c;
}

// An anchored pattern for the mailbox holds for every spelling of it, for
// the sender and for the recipients; the pattern recorded is the one that
// held.
TEST(CanonicalMailbox, EnvelopeConditionsMatchEverySpelling)
{
    // The text format undoes one level of escaping, so the double backslash reaches the pattern as
    // a single one and the dot is literal.
    const auto sender = condition(R"(smtp_mail_from_match { item: "^spammer@client\\.test$" })");
    const auto any = condition(R"(smtp_rcpt_to_match { item: "^trap@example\\.test$" })");
    const auto all = condition(R"(smtp_rcpt_to_all_match { item: "^trap@example\\.test$" })");
    // The last spelling also has capitals in its domain. The canonical form keeps them, so the
    // match itself must ignore case.
    for (const char* spelling :
         {"spammer@client.test", "\"spammer\"@client.test", "spammer@client.test.",
          "@relay.example:spammer@client.test", "\"spa\\mmer\"@client.test", "sp\\ammer@CLIENT.test"}) {
        // A new set for each spelling, so that a record left by an earlier one cannot satisfy the
        // checks.
        match_set_t matches;
        EXPECT_TRUE(*evaluate_smtp_mail_from_match(sender, spelling, matches).value) << spelling;
        ASSERT_TRUE(matches.message_match()) << spelling;
        EXPECT_EQ(*matches.message_match()->mail_from_regex, "^spammer@client\\.test$") << spelling;
    }
    for (const char* spelling : {"\"trap\"@example.test", "trap@example.test.", "@a.test,@b.test:trap@example.test"}) {
        // With "someone" as first recipient one of two matches: the any form holds and the all
        // form does not. Once that recipient is removed, the all form holds too.
        recipients_t rcpts;
        *rcpts.Add() = "someone@example.test";
        *rcpts.Add() = spelling;
        match_set_t matches;
        EXPECT_TRUE(*evaluate_smtp_rcpt_to_match(any, rcpts, matches).value) << spelling;
        EXPECT_FALSE(*evaluate_smtp_rcpt_to_all_match(all, rcpts, matches).value) << spelling;
        rcpts.DeleteSubrange(0, 1);
        EXPECT_TRUE(*evaluate_smtp_rcpt_to_all_match(all, rcpts, matches).value) << spelling;
    }
    match_set_t matches;
    EXPECT_FALSE(*evaluate_smtp_mail_from_match(sender, "\"spammer@client.test\"@other.test", matches).value);
    EXPECT_FALSE(*evaluate_smtp_mail_from_match(sender, "spammer@client.test.other", matches).value);
}

} // namespace
} // namespace qd::rules::conditions
