// The text and envelope conditions answer the same with the rule set's
// prefilter as without it.
#include "rules/conditions/conditions.h"
#include "rules/patterns/message_text.h"
#include "rules/patterns/pattern_cache.h"
#include "rules/patterns/pattern_prefilter.h"
#include "rules/patterns/rule_set_prefilter.h"
#include "rules/test_messages.h"
#include "rules/patterns/text_patterns.h"

#include <boost/asio/io_service.hpp>
#include <google/protobuf/text_format.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace qd::rules {
namespace {

// The conditions (protobuf text), each as a rule of its own in `rules`.
std::vector<qz::RuleCondition> one_rule_each(const std::vector<std::string>& texts, qz::RuleSet& rules)
{
    // The result keeps the order of the texts, so index i names the same condition in both lists
    // and a failure can print its source text.
    std::vector<qz::RuleCondition> conditions;
    for (const auto& text : texts) {
        qz::RuleCondition c;
        // A text that does not parse fails here, instead of leaving an empty condition that would
        // agree with itself in both runs.
        EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &c)) << text;
        conditions.push_back(c);
        *rules.add_rule()->add_condition() = c;
    }
    return conditions;
}

// A rule set's database, once built: asked for twice (seen, then built),
// awaited, then found.
template <class Find>
std::shared_ptr<const pattern_prefilter_t> built(Find find)
{
    find();
    find();
    // Without the wait, the last lookup could come before the build has finished and return
    // nothing. The envelope database is awaited the same way.
    wait_for_text_prefilter_builds();
    return find();
}

// Flattens a match set into one line that can be compared as a string, such as "*=pattern
// 1.2=pattern ". An id recorded without a pattern, as negative conditions do, still shows as "1.2=
// ". Ids come in map order, so equal sets give equal strings.
std::string recorded(const match_set_t& set)
{
    std::string out;
    if (set.message_match())
        out += "*=" + set.message_match()->header_regex.value_or("") + " ";
    // A condition fills at most one of these members, so joining them loses nothing.
    for (const auto& [id, m] : set.by_id())
        out += id + "=" + m.body_regex.value_or("") + m.body_part_header_regex.value_or("") +
               m.attachment_name_regex.value_or("") + " ";
    return out;
}

// The text conditions over real messages, once with the rule set's
// prefilter and once without: the same answers, matches and errors.
TEST(PatternPrefilter, ConditionsAnswerAsWithoutIt)
{
    // Protobuf text: a regex backslash is written twice.
    const std::vector<std::string> condition_texts = {
        R"(header_match { item: "^subject: gr\\x{fc}" })",
        R"(header_match { item: "zzz" item: "^FROM: alice" })",
        R"(header_match { item: "nothing" item: "(x)\\1" item: "example\\.org$" })",
        R"(negative: true header_match { item: "never" })",
        R"(header_match { item: "never" item: "(" })",
        R"(header_match { item: "\\bALICE\\b" item: "(" })",
        R"(body_match { item: "SCH\\x{d6}NE" })",
        R"(body_match { item: "caf\\x{c9}|invoice" })",
        R"(body_match { item: "never" item: "[" })",
        R"(negative: true body_match { item: "never" item: "world" })",
        R"(body_match { item: "w(?=o)orld" item: "(?<=<p>)INVOICE" })",
        R"(body_match { item: "^just text$" })",
        R"(body_match { item: "\\x{212A}elvin" })",
        R"(header_match { item: "^subject: \\x{212A}" })",
        R"(attachment_name_match { item: "\\.EXE$" })",
        R"(attachment_name_match { item: "never" item: "^report" })",
        R"(attachment_name_match { item: "never" item: "(" })",
        R"(negative: true attachment_name_match { item: "\\.zip$" })",
        R"(body_part_header_match { item: "^content-disposition: attachment" })",
        R"(body_part_header_match { item: "never" item: "^content-type: TEXT/" })",
        R"(body_part_header_match { item: "never" item: "[" })",
    };
    // The last body starts with U+212A, the Kelvin sign, which folds to the letter k when case is
    // ignored. Its literal is split because the E that follows is a hex digit and would be read as
    // part of the escape.
    const std::vector<std::string> messages = {
        rules::testing::multipart_message(),
        rules::testing::simple_message("Kelvin", "just text"),
        rules::testing::simple_message("x", "\xe2\x84\xaa"
                                            "ELVIN kelvin"),
    };
    qz::RuleSet rules;
    const std::vector<qz::RuleCondition> conditions = one_rule_each(condition_texts, rules);
    const auto prefilter = built([&] { return text_prefilter(rules); });
    // A null prefilter would leave both runs on the same path, and the comparison would prove
    // nothing.
    ASSERT_TRUE(prefilter);
    // For the same reason a fair share of the patterns must really be screened, not passed over by
    // the prefilter.
    EXPECT_GT(prefilter->screened_count(), 10u);

    // Turns one evaluation into a string of answer, error and recorded matches, so that a
    // difference in any of them fails the comparison.
    const auto evaluate = [](const qz::RuleCondition& c, mime::message_t& message, message_text_t& text) {
        match_set_t set;
        std::string answer;
        // The header, body and attachment-name conditions throw on a bad pattern, while the
        // body-part header condition passes its error to the callback; both end up in answer.
        try {
            if (c.has_body_part_header_match()) {
                boost::asio::io_service io;
                const auto result = conditions::evaluate_body_part_header_match(io, c, message, set, 8, &text);
                result.task->start([&](const std::exception_ptr& error, bool value) {
                    // The callback's error is reduced to one word, so its text is not compared
                    // between the two runs.
                    answer = error ? "error" : value ? "true" : "false";
                });
                // The answer is only posted by start(), so it stays empty until the service has
                // run.
                io.run();
            } else {
                const auto result = c.has_header_match() ? conditions::evaluate_header_match(c, message, text, set)
                                    : c.has_body_match()
                                        ? conditions::evaluate_body_match(c, 8, message, text, set)
                                        : conditions::evaluate_attachment_name_match(c, message, set, 8, &text);
                answer = *result.value ? "true" : "false";
            }
        } catch (const std::exception& e) {
            answer = std::string("error ") + e.what();
        }
        // Matches are listed after an error as well, so whatever was recorded before the failure
        // has to agree too.
        return answer + " " + recorded(set);
    };
    for (const auto& text : messages) {
        // Parsed once for each side, so that nothing kept in a message by one run can help the
        // other.
        auto with_message = rules::testing::parse(text);
        auto without_message = rules::testing::parse(text);
        // One text object serves all conditions over a message, so texts and hits kept from
        // earlier conditions are tested along with fresh ones.
        message_text_t with;
        with.use_prefilter(prefilter);
        message_text_t without;
        for (std::size_t i = 0; i < conditions.size(); ++i)
            EXPECT_EQ(evaluate(conditions[i], *with_message, with), evaluate(conditions[i], *without_message, without))
                << condition_texts[i];
    }
}

// Wraps `text` in one encoded word (Q encoding, every byte written as =XX).
std::string encoded_word(const std::string& text)
{
    // Encoding every byte lets a field carry a line break that appears only after decoding,
    // without ending the raw header line.
    std::string out = "=?UTF-8?Q?";
    for (const char c : text) {
        // Room for "=", two hex digits and the terminating zero.
        char hex[4];
        // Without the cast a negative char would widen to eight hex digits and be cut short: the
        // byte C2 would come out as "=FF" instead of "=C2".
        std::snprintf(hex, sizeof hex, "=%02X", static_cast<unsigned char>(c));
        out += hex;
    }
    return out + "?=";
}

// Header conditions anchored on field names skip the fields they rule
// out; over messages whose fields decode to line breaks and the like,
// every answer and matched pattern is the same as without the prefilter.
TEST(PatternPrefilter, FieldNameScreenAnswersAsWithoutIt)
{
    // The first two conditions have to stay in front: their answers are compared with the injects
    // flag of each field below. The others cover negation, several anchored names, a name that is
    // a prefix of another, and a pattern that does not compile.
    const std::vector<std::string> condition_texts = {
        R"(header_match { item: "^X-Spam-Flag:\\s*YES" })",
        R"(header_match { item: "^Subject:.*\\binvoice\\b" })",
        R"(negative: true header_match { item: "^X-Spam-Flag:\\s*YES" })",
        R"(header_match { item: "^subject:\\s*case-word" })",
        R"(header_match { item: "^from: zzz" item: "^x-spam-flag:\\s*yes" item: "^FROM: zzz" })",
        R"(header_match { item: "^x-spam-flag: yes|never" })",
        R"(header_match { item: "^to: nobody" item: "YES$" })",
        R"(header_match { item: "^received:.*\\bby b\\b" })",
        R"(header_match { item: "^date:.*2026" item: "^subject:.*invoice" })",
        R"(header_match { item: "^x-spam:" })",
        R"(header_match { item: "^x-spam-flag: never" item: "(" })",
        R"(header_match { item: "^subject-extra: never" item: "^content-type:.*x-spam" })",
    };
    // Fields no condition above should match by themselves: near names,
    // names differing in case, a folded field, a prefix of another name.
    const std::vector<std::string> plain_fields = {
        "From: Alice <alice@example.com>",
        "To: bob@example.org",
        "Subject: plain words",
        "SUBJECT: Case-Word",
        "Subject-Extra: invoice here",
        "X-Spam: YES-ish",
        "X-Spam-Flag-Old: YES",
        "X-Spam-Flag: no",
        "Received: from a.example",
        "\tby b.example; Sun, 27 Dec 2026",
        "Date: Sun, 27 Dec 2026 06:00:00 +0000",
        "X-Folded: a",
        " X-Spam-Flag: YES",
        "Message-ID: <m@example.com>",
    };
    // Each is added to the plain fields on its own; `injects` says whether
    // it holds a line that the exact engine finds the X-Spam-Flag or
    // Subject pattern on (whatever field it sits in).
    struct field_case_t {
        std::string field;
        bool injects;
    };
    // The decoded fields try the characters after which ^ may match inside a text: line feed,
    // carriage return, form feed, U+0085, U+2028 and U+2029. U+12028 is no line separator but
    // shares its low sixteen bits with U+2028, and the case expects the exact engine to match
    // after it as well. A screen that looked only at field names would miss these.
    const std::vector<field_case_t> fields = {
        {"X-Note: " + encoded_word("a\nX-Spam-Flag: YES"), true},
        {"X-Note: " + encoded_word("a\rX-Spam-Flag: YES"), true},
        {"X-Note: " + encoded_word("a\fX-Spam-Flag: YES"), true},
        {"X-Note: " + encoded_word("a\xc2\x85X-Spam-Flag: YES"), true},         // U+0085
        {"X-Note: " + encoded_word("a\xe2\x80\xa8X-Spam-Flag: YES"), true},     // U+2028
        {"X-Note: " + encoded_word("a\xe2\x80\xa9X-Spam-Flag: YES"), true},     // U+2029
        {"X-Note: " + encoded_word("a\xf0\x92\x80\xa8X-Spam-Flag: YES"), true}, // U+12028
        {"X-Note: " + encoded_word("a\nSubject: an invoice"), true},
        {"From: " + encoded_word("a\nX-Spam-Flag: YES") + " <a@example.com>", true},
        {"Content-Type: text/plain; name*=utf-8''a%0AX-Spam-Flag%3A%20YES", true},
        {"Content-Disposition: attachment; filename*=utf-8''a%0ASubject%3A%20invoice", false}, // read as a blank
        {"X-Raw: a\xe2\x80\xa8X-Spam-Flag: YES", true},
        {"X-Ctl: a\fX-Spam-Flag: YES", true},
        {"X-Sp\xc3\xa4m: " + encoded_word("a\nX-Spam-Flag: YES"), false}, // the parser drops the line
        {"X-Spam-Flag: YES", true},
        {"x-spam-flag:YES", true},
        {"Subject: " + encoded_word("an invoice"), true},
        {"S\xc3\xbc"
         "bject: invoice",
         false},
        {"X-Note: a X-Spam-Flag: YES", false},
        {"X-Note: " + encoded_word("a X-Spam-Flag: YES"), false},
    };
    std::vector<std::string> messages;
    // Collects the fields for one last message that holds them all, where several can match at
    // once.
    std::string all_fields;
    for (const auto& f : fields) {
        messages.push_back(rules::testing::crlf(plain_fields) + f.field + "\r\n\r\nbody\r\n");
        all_fields += f.field + "\r\n";
    }
    // This message has no entry in fields, so it is compared with and without the prefilter but
    // not against an injects flag.
    messages.push_back(rules::testing::crlf(plain_fields) + all_fields + "\r\nbody\r\n");

    qz::RuleSet rules;
    const std::vector<qz::RuleCondition> conditions = one_rule_each(condition_texts, rules);
    const auto prefilter = built([&] { return text_prefilter(rules); });
    ASSERT_TRUE(prefilter);

    // Thrown errors become part of the string, so a bad pattern has to fail with the same text on
    // both sides.
    const auto evaluate = [](const qz::RuleCondition& c, mime::message_t& message, message_text_t& text) {
        match_set_t set;
        std::string answer;
        try {
            answer = *conditions::evaluate_header_match(c, message, text, set).value ? "true" : "false";
        } catch (const std::exception& e) {
            answer = std::string("error ") + e.what();
        }
        return answer + " " + recorded(set);
    };
    for (std::size_t m = 0; m < messages.size(); ++m) {
        auto with_message = rules::testing::parse(messages[m]);
        auto without_message = rules::testing::parse(messages[m]);
        message_text_t with;
        with.use_prefilter(prefilter);
        message_text_t without;
        // Joins the answers of the first two conditions: "falsefalse" when neither matched,
        // "truefalse" when only the X-Spam-Flag pattern did.
        std::string injected;
        for (std::size_t i = 0; i < conditions.size(); ++i) {
            // The run without the prefilter sets the expected result; the screened run has to
            // reproduce it.
            const std::string answer = evaluate(conditions[i], *without_message, without);
            EXPECT_EQ(evaluate(conditions[i], *with_message, with), answer) << condition_texts[i] << " over\n"
                                                                            << messages[m];
            // The answer is the word before the first blank; the recorded matches after it are cut
            // off.
            if (i < 2)
                injected += answer.substr(0, answer.find(' '));
        }
        if (m < fields.size()) {
            // Gathered only for the failure message, to show how the parser and decoder read the
            // fields.
            std::string subjects;
            for (const std::size_t read : without.header_fields_read(*without_message, nullptr))
                subjects += "\n" + *without.header_field(read).subject;
            // Guards the cases themselves: if a field stopped producing the line it is meant to
            // carry, the comparison above would still pass but would test nothing.
            EXPECT_EQ(injected != "falsefalse", fields[m].injects) << fields[m].field << " read as" << subjects;
        }
    }
}

// A condition anchored on a name makes the text of no other plain field;
// a later condition that reads every field makes only the missing ones.
TEST(PatternPrefilter, FieldNameScreenMakesOnlyTheTextsItReads)
{
    // Built directly from the patterns, so no rule set lookup or waiting is involved.
    const auto prefilter =
        std::make_shared<const pattern_prefilter_t>(std::vector<std::string>{"^subject: hello", "^x-other:", "hello"},
                                                    pattern_alphabet_t::code_points, text_pattern_compiles);
    auto message = rules::testing::parse(rules::testing::simple_message()); // From, To, Subject, Message-ID
    message_text_t text;
    text.use_prefilter(prefilter);
    qz::RuleCondition condition;
    condition.mutable_header_match()->add_item("^subject: hello");
    match_set_t set;
    EXPECT_TRUE(*conditions::evaluate_header_match(condition, *message, text, set).value);
    // Only Subject can satisfy the anchored pattern, so one of the four field texts is made.
    EXPECT_EQ(text.header_subjects_made(), 1u);
    condition.mutable_header_match()->set_item(0, "^x-other:");
    EXPECT_FALSE(*conditions::evaluate_header_match(condition, *message, text, set).value);
    // The message has no X-Other field, so nothing is read and the count stays at 1.
    EXPECT_EQ(text.header_subjects_made(), 1u);
    condition.mutable_header_match()->set_item(0, "hello");
    EXPECT_TRUE(*conditions::evaluate_header_match(condition, *message, text, set).value);
    // The pattern has no anchor, so all four fields are needed. Subject is already there and the
    // other three are added: 1 + 3 = 4, where making them all again would give 5.
    EXPECT_EQ(text.header_subjects_made(), 4u);
}

// The envelope conditions with the rule set's envelope database and
// without it: the same answers, matched patterns and errors.
TEST(PatternPrefilter, EnvelopeConditionsAnswerAsWithoutIt)
{
    // In "\xe4" the single backslash belongs to protobuf text, so the regex receives the raw byte
    // E4, which is not valid UTF-8 on its own. The "(x)\\1" item becomes a back reference, and the
    // unclosed parentheses test errors with and without an earlier pattern that can match.
    const std::vector<std::string> condition_texts = {
        R"(smtp_mail_from_match { item: "^alice@" })",
        R"(smtp_mail_from_match { item: "nobody" item: "CLIENT\\.TEST$" })",
        R"(smtp_mail_from_match { item: "never" item: "(" })",
        R"(smtp_mail_from_match { item: "@client" item: "(" })",
        R"(negative: true smtp_mail_from_match { item: "never" })",
        R"(smtp_mail_from_match { item: "\xe4" })",
        R"(smtp_rcpt_to_match { item: "^bob@" item: "^carol@" })",
        R"(smtp_rcpt_to_match { item: "(x)\\1" item: "EXAMPLE" })",
        R"(smtp_rcpt_to_all_match { item: "example\\.test$" })",
        R"(smtp_rcpt_to_all_match { item: "^bob@" })",
        R"(negative: true smtp_rcpt_to_all_match { item: "never" })",
    };
    qz::RuleSet rules;
    const std::vector<qz::RuleCondition> conditions = one_rule_each(condition_texts, rules);
    const auto prefilter = built([&] { return envelope_prefilter(rules); });
    ASSERT_TRUE(prefilter);
    // At least nine patterns must be screened, or the two runs would hardly differ in the path
    // they take.
    EXPECT_GT(prefilter->screened_count(), 8u);
    EXPECT_NE(text_prefilter(rules), prefilter); // no text patterns: no text database

    // A null screen means evaluation without the prefilter. The string holds the answer or the
    // error text, followed by the matched patterns.
    const auto evaluate = [](const qz::RuleCondition& c, const std::string& from, const conditions::recipients_t& to,
                             address_screen_t* screen) {
        match_set_t set;
        std::string answer;
        try {
            const auto result =
                c.has_smtp_mail_from_match() ? conditions::evaluate_smtp_mail_from_match(c, from, set, screen)
                : c.has_smtp_rcpt_to_match() ? conditions::evaluate_smtp_rcpt_to_match(c, to, set, screen)
                                             : conditions::evaluate_smtp_rcpt_to_all_match(c, to, set, screen);
            answer = *result.value ? "true" : "false";
        } catch (const std::exception& e) {
            answer = std::string("error ") + e.what();
        }
        std::string matched;
        // The envelope concerns the whole message, so its matches are looked for at message level
        // and not under part ids.
        if (const auto& m = set.message_match()) {
            matched = m->mail_from_regex.value_or("") + "|" + m->rcpt_to_regex.value_or("");
            // value_or returns a copy that lives as long as the loop, and its set order makes the
            // joined patterns comparable.
            for (const auto& p : m->rcpt_to_all_regex.value_or(std::set<std::string>{}))
                matched += "|" + p;
        }
        return answer + " " + matched;
    };
    // The envelopes vary what the patterns depend on: lower case, upper case, a sender with the
    // raw byte E4 next to a recipient with a doubled x, and an empty sender without recipients.
    const std::vector<std::pair<std::string, std::vector<std::string>>> envelopes = {
        {"alice@client.test", {"bob@example.test", "carol@example.test"}},
        {"ALICE@CLIENT.TEST", {"Bob@Example.Test"}},
        {"m\xe4ller@client.test", {"xx@other.test", "bob@example.test"}},
        {"", {}},
    };
    for (const auto& [from, list] : envelopes) {
        conditions::recipients_t to;
        for (const auto& r : list)
            *to.Add() = r;
        // One screen serves all conditions of an envelope, so results it keeps are reused as the
        // conditions change; a new envelope starts with a fresh one.
        address_screen_t screen;
        screen.use_prefilter(prefilter);
        for (std::size_t i = 0; i < conditions.size(); ++i)
            EXPECT_EQ(evaluate(conditions[i], from, to, &screen), evaluate(conditions[i], from, to, nullptr))
                << condition_texts[i] << " for " << from;
    }
}

} // namespace
} // namespace qd::rules
