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

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace qd::rules {
namespace {

google::protobuf::RepeatedPtrField<std::string> items(const std::vector<std::string>& patterns)
{
    google::protobuf::RepeatedPtrField<std::string> out;
    for (const auto& p : patterns)
        *out.Add() = p;
    return out;
}

struct pattern_case_t {
    std::string pattern;
    bool screened; // whether the prefilter takes it (else it always runs exactly)
};

// Patterns in the exact engine's syntax, and whether the prefilter may rule
// them out; the subjects below are tried against all of them.
const std::vector<pattern_case_t> pattern_cases = {
    {"viagra", true},
    {"^subject: .*cheap", true},
    {"foo$", true},
    {"\\bcat\\b", true},
    {"\\<dog\\>", true},
    {"k", true},
    {"\xe2\x84\xaa", true},                 // U+212A KELVIN SIGN: folds to k
    {"\\x{212A}elvin", true},
    {"istanbul", true},                      // U+0130 folds to i
    {"\xc4\xb0stanbul", true},
    {"stra\xc3\x9f" "e", true},              // no one-to-many folding: ß is not ss
    {"\xce\xa3\xce\xa3", true},              // capital sigma
    {"\xc7\x85", true},                      // U+01C5 titlecase dz
    {"\xd0\x9f\xd0\xa0\xd0\x98\xd0\x92\xd0\x95\xd0\xa2", true}, // Cyrillic upper case
    {"[A-Z]{3}\\d", true},
    {"[^a-z0-9 ]", true},
    {"[^\\w]x", true},
    {"[^\\s]y", true},
    {"[k-m]ilo", true},
    {"[[:alpha:]]+1", true},
    {"\\d{3}-\\d{4}", true},
    {"\\w+@\\w+", true},
    {"a\\sb", true},
    {"a.c", true},
    {"colou?r", true},
    {"\\Qa.b\\E", true},
    {"(?i)mixed", true},
    {"(?-i)Exact", true},
    {"(?s:x.y)", true},
    {"ab{2,3}c", true},
    {"a++b", true},
    {"(?=.*x)y", true},
    {"(?<=a)b", true},
    {"(?<!q)u", true},
    {"(?<name>ab)c", true},
    {"(?#comment)zz", true},
    {"\\p{L}\\d", true},
    {"caf\\xe9", true},
    {"\xc3\xa9t\xc3\xa9", true},
    {"a|bc", true},
    {"\\.exe\\z", true},
    {"(a)\\1", false},                       // back-reference
    {"(?x) a b", false},                     // extended mode
    {"(?(1)a|b)", false},                    // conditional
    {"(a+)+$", false},                       // nested repeat: the exact engine's bound must still fire
    {"(a|aa)*b", false},
    {"a\\Kb", false},
    {"x*", false},                           // matches the empty subject
    {"", false},
    {"^$", false},
    {"[", false},                            // the exact engine rejects it
    {"a{2,1}", false},
    {"\\", false},
};

const std::vector<std::string> subjects = {
    "",
    "subject: buy VIAGRA now",
    "x\rsubject: very CHEAP",
    "foo\r\nbar",
    "a cat sat",
    "hot-dog!",
    "\xe2\x84\xaa",                     // KELVIN SIGN
    "K",
    "kelvin",
    "\xe2\x84\xaa" "ELVIN",
    "\xc4\xb0STANBUL",
    "iSTANBUL",
    "STRASSE strasse",
    "\xcf\x83\xcf\x82",                 // σς
    "\xcf\x83\xcf\x83",
    "\xc7\x84 \xc7\x86",                // DŽ dž
    "\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82!",
    "ABC\xd9\xa5",                      // Arabic-Indic digit five
    "\xd9\xa5\xd9\xa5\xd9\xa5-\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4",
    "\xd0\xbf\xd1\x80\xd0\xb8@\xd0\xb4\xd0\xbe\xd0\xbc",
    "a\xc2\xa0" "b a\xe3\x80\x80" "b",
    "a\nc",
    "COLOR and colour",
    "a.b axb",
    "MIXED exact EXACT",
    "x\ny",
    "abbc abbbbc",
    "aaab",
    "y then x",
    "ab qu u",
    "ABC",
    "zz",
    "\xe6\x97\xa5" "1",
    "CAF\xc3\x89 \xc3\x89T\xc3\x89",
    "bc",
    "virus.EXE",
    "aa",
    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!",
    "\xe2\x84\xaa" "ILO \xc3\xa9" "1",
    "x\xef\xbd\x99",                    // fullwidth y
    "!",
};

// Every exact match implies a prefilter hit, whatever the pattern; the
// search with the prefilter finds what the search without it finds.
TEST(PatternPrefilter, SameMatchesAsTheExactEngineAlone)
{
    std::vector<std::string> patterns;
    for (const auto& c : pattern_cases)
        patterns.push_back(c.pattern);
    const pattern_prefilter_t prefilter(patterns, pattern_alphabet_t::code_points, text_pattern_compiles);
    for (std::size_t i = 0; i < pattern_cases.size(); ++i)
        EXPECT_EQ(prefilter.screened(static_cast<int>(i)), pattern_cases[i].screened)
            << pattern_cases[i].pattern << " -> " << prefilter_expression(pattern_cases[i].pattern,
                                                                           pattern_alphabet_t::code_points)
                                                          .value_or("(none)");

    int ruled_out = 0;
    for (const auto& subject : subjects) {
        const prefilter_hits_t hits = prefilter.scan(subject);
        ASSERT_FALSE(hits.all) << subject;
        for (std::size_t i = 0; i < patterns.size(); ++i) {
            if (!prefilter.screened(static_cast<int>(i)))
                continue;
            const bool exact = boost::u32regex_search(subject, *cached_text_pattern(patterns[i]));
            const bool flagged = hits.may_match(static_cast<int>(i));
            EXPECT_TRUE(flagged || !exact) << "missed: /" << patterns[i] << "/ in \"" << subject << "\"";
            ruled_out += !flagged;
        }
        // One pattern at a time through the pattern list, with and without
        // the scan: the same answers and matched patterns, the same errors.
        for (const auto& pattern : patterns) {
            const auto list = items({pattern});
            const auto run = [&](const prefilter_hits_t* with) -> std::string {
                text_patterns_t search(list, [](const std::string&, const std::string& what) {
                    throw std::invalid_argument(what);
                });
                search.use_prefilter(&prefilter);
                std::string matched;
                try {
                    return search.search_valid(subject, matched, with) ? "match " + matched : "none";
                } catch (const std::exception& e) {
                    return std::string("error ") + e.what();
                }
            };
            EXPECT_EQ(run(&hits), run(nullptr)) << "/" << pattern << "/ in \"" << subject << "\"";
        }
    }
    // The prefilter does rule out most of the pairs.
    EXPECT_GT(ruled_out, static_cast<int>(subjects.size() * 20));
}

std::string utf8(std::uint32_t c)
{
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

TEST(PatternPrefilter, CaseFoldingFollowsTheExactEngine)
{
    // Every code point of the Basic Multilingual Plane against letters
    // whose case has other code points folding to it: whatever the exact
    // engine matches, the prefilter keeps.
    const std::vector<std::string> letters = {"k", "S", "i", "\\x{C5}", "\\x{3A3}", "\\x{1C4}", "[a-c]", "[^x-z]"};
    const pattern_prefilter_t prefilter(letters, pattern_alphabet_t::code_points, text_pattern_compiles);
    ASSERT_EQ(prefilter.screened_count(), letters.size());
    for (std::uint32_t c = 0; c < 0x10000; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF)
            continue;
        const std::string subject = utf8(c);
        const prefilter_hits_t hits = prefilter.scan(subject);
        for (std::size_t i = 0; i < letters.size(); ++i) {
            if (!hits.may_match(static_cast<int>(i))) {
                ASSERT_FALSE(boost::u32regex_search(subject, *cached_text_pattern(letters[i])))
                    << letters[i] << " U+" << std::hex << c;
            }
        }
    }

    // A single letter is the class of every code point folding with it.
    EXPECT_EQ(prefilter_expression("k", pattern_alphabet_t::code_points), "[\\x{4B}\\x{6B}\\x{212A}]");
    EXPECT_EQ(prefilter_expression("^a$|\\bb", pattern_alphabet_t::code_points), "[\\x{41}\\x{61}]|[\\x{42}\\x{62}]");
    EXPECT_EQ(prefilter_expression("A", pattern_alphabet_t::bytes), "[\\x41\\x61]");
    // The telling run of a sequence with ".*": the part after the field name.
    EXPECT_EQ(prefilter_expression("^subject: .*buy", pattern_alphabet_t::code_points),
              "[\\x{42}\\x{62}][\\x{55}\\x{75}][\\x{59}\\x{79}]");
    EXPECT_EQ(prefilter_expression("ab+c", pattern_alphabet_t::code_points),
              "[\\x{41}\\x{61}][\\x{42}\\x{62}]+[\\x{43}\\x{63}]");
    EXPECT_FALSE(prefilter_expression("a\xff", pattern_alphabet_t::code_points)); // not UTF-8
    EXPECT_TRUE(prefilter_expression("a\xff", pattern_alphabet_t::bytes));
}

// The field name a text pattern is anchored on: only "^", plain name
// characters and a ":" without quantifier, and no top-level alternative.
TEST(PatternPrefilter, FieldNamePrefix)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"^Subject:", "subject"},
        {"^x-spam-flag:\\s*yes", "x-spam-flag"},
        {"^Subject:.*(a|b)", "subject"},
        {"^X_1-b9: x", "x_1-b9"},
        {"^subject:(?#(|)x", "subject"},
        {"^subject:[|]\\|x", "subject"},
        {"^Subject:|foo", ""},
        {"^Subject: a(b)|c", ""},
        {"^Subj?ect:", ""},
        {"^Subje+ct:", ""},
        {"^Subject{1}:", ""},
        {"^Subject:?", ""},
        {"^Subject:*x", ""},
        {"^Subject:+", ""},
        {"^Subject:{2}", ""},
        {"Subject:", ""},
        {"^Subject", ""},
        {"^:", ""},
        {"^^Subject:", ""},
        {"(?x)^Subject:", ""},
        {"(?i)^Subject:", ""},
        {"^(?i)Subject:", ""},
        {"^Sub\\x6aect:", ""},
        {"^Subject\\:", ""},
        {"^\\QSubject\\E:", ""},
        {"^(Subject):", ""},
        {"^[S]ubject:", ""},
        {"^Sub.ject:", ""},
        {"^Subject:(?#(|)x|y", ""},
        {"\\ASubject:", ""},
        {"\\A^Subject:", ""},
        {"^S\xc3\xbc" "bject:", ""},
        {"^Subject:(x)\\1", ""}, // not screened
    };
    std::vector<std::string> patterns;
    for (const auto& c : cases)
        patterns.push_back(c.first);
    const pattern_prefilter_t prefilter(patterns, pattern_alphabet_t::code_points, text_pattern_compiles);
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(prefilter.field_name(static_cast<int>(i)).value_or(""), cases[i].second) << cases[i].first;
    EXPECT_TRUE(prefilter.screened(prefilter.index("^Subject:|foo")));
    EXPECT_FALSE(prefilter.field_name(-1));
    // Byte patterns are never read as anchored on a field name.
    const pattern_prefilter_t bytes({"^subject:"}, pattern_alphabet_t::bytes, address_pattern_compiles);
    ASSERT_TRUE(bytes.screened(0));
    EXPECT_FALSE(bytes.field_name(0));
}

// A rule set with many patterns: one database for all of them, built once
// for the rule set and reused by every later message's copy of it.
TEST(PatternPrefilter, OneDatabasePerRuleSet)
{
    qz::RuleSet rules;
    for (int i = 0; i < 600; ++i) {
        auto* condition = rules.add_rule()->add_condition();
        if (i % 3 == 0)
            condition->mutable_header_match()->add_item("^subject: .*word-" + std::to_string(i) + "\\b");
        else if (i % 3 == 1)
            condition->mutable_body_match()->add_item("body[- ]text " + std::to_string(i));
        else
            condition->mutable_smtp_mail_from_match()->add_item("@sender" + std::to_string(i));
    }
    rules.mutable_rule(7)->mutable_condition(0)->mutable_body_match()->add_item("(x)\\1");

    const std::size_t before = prefilter_builds();
    EXPECT_FALSE(text_prefilter(rules)); // seen once: no database yet
    EXPECT_EQ(prefilter_builds(), before);
    EXPECT_FALSE(text_prefilter(rules)); // the build starts, on a thread of its own
    EXPECT_FALSE(text_prefilter(rules)); // meanwhile exact, and no second build
    wait_for_text_prefilter_builds();
    const auto first = text_prefilter(rules);
    ASSERT_TRUE(first);
    EXPECT_EQ(prefilter_builds(), before + 1);
    const qz::RuleSet copy = rules;
    EXPECT_EQ(text_prefilter(copy), first);
    EXPECT_EQ(prefilter_builds(), before + 1);
    EXPECT_EQ(first->size(), 401u);
    EXPECT_EQ(first->screened_count(), 400u);

    const prefilter_hits_t hits = first->scan("subject: a WORD-597 here and Body Text 100");
    ASSERT_FALSE(hits.all);
    // The two patterns that match, and the body patterns whose numbers
    // begin 100 (1, 10): the boundary-free prefilter takes them too.
    EXPECT_EQ(hits.ids.size(), 4u);
    EXPECT_TRUE(hits.may_match(first->index("^subject: .*word-597\\b")));
    EXPECT_TRUE(hits.may_match(first->index("body[- ]text 100")));
    EXPECT_FALSE(hits.may_match(first->index("body[- ]text 103")));
    EXPECT_FALSE(first->screened(first->index("(x)\\1")));

    // Another rule set gets a database of its own.
    rules.mutable_rule(0)->mutable_condition(0)->mutable_header_match()->set_item(0, "other");
    EXPECT_FALSE(text_prefilter(rules));
    EXPECT_FALSE(text_prefilter(rules));
    wait_for_text_prefilter_builds();
    EXPECT_NE(text_prefilter(rules), first);
    EXPECT_EQ(prefilter_builds(), before + 2);
}

// A shared rule set is found again by the object itself; a rule set of a
// message's own (a copy) is found by its patterns, as before.
TEST(PatternPrefilter, SharedRuleSetFindsItsDatabase)
{
    qz::RuleSet plain;
    for (int i = 0; i < 8; ++i)
        plain.add_rule()->add_condition()->mutable_body_match()->add_item("shared-only " + std::to_string(i));
    const auto shared = std::make_shared<const qz::RuleSet>(plain);

    const std::size_t before = prefilter_builds();
    EXPECT_FALSE(text_prefilter(shared)); // seen once: no database yet
    EXPECT_FALSE(text_prefilter(shared));
    wait_for_text_prefilter_builds();
    const auto first = text_prefilter(shared);
    ASSERT_TRUE(first);
    EXPECT_EQ(text_prefilter(shared), first);
    EXPECT_EQ(text_prefilter(std::make_shared<const qz::RuleSet>(plain)), first);
    EXPECT_EQ(text_prefilter(plain), first);
    EXPECT_EQ(text_prefilter(shared), first);
    EXPECT_EQ(prefilter_builds(), before + 1);
    EXPECT_FALSE(text_prefilter(std::shared_ptr<const qz::RuleSet>()));
}

// A process that ends while a large database is still being built ends
// as it means to: the build never reads what exit has destroyed.
TEST(PatternPrefilterDeathTest, ExitDuringABuildIsClean)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // A first, small build: whatever a build makes on first use is
            // made after the builder itself.
            qz::RuleSet small;
            small.add_rule()->add_condition()->mutable_body_match()->add_item("first-build");
            text_prefilter(small);
            text_prefilter(small);
            wait_for_text_prefilter_builds();
            qz::RuleSet rules;
            for (int i = 0; i < 3000; ++i)
                rules.add_rule()->add_condition()->mutable_body_match()->add_item("exit-word-" + std::to_string(i) +
                                                                                  "\\b[a-z]+");
            text_prefilter(rules);
            text_prefilter(rules); // starts the build
            std::exit(7);
        },
        ::testing::ExitedWithCode(7), "");
}

// The conditions (protobuf text), each as a rule of its own in `rules`.
std::vector<qz::RuleCondition> one_rule_each(const std::vector<std::string>& texts, qz::RuleSet& rules)
{
    std::vector<qz::RuleCondition> conditions;
    for (const auto& text : texts) {
        qz::RuleCondition c;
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
    wait_for_text_prefilter_builds();
    return find();
}

std::string recorded(const match_set_t& set)
{
    std::string out;
    if (set.message_match())
        out += "*=" + set.message_match()->header_regex.value_or("") + " ";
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
    const std::vector<std::string> messages = {
        rules::testing::multipart_message(),
        rules::testing::simple_message("Kelvin", "just text"),
        rules::testing::simple_message("x", "\xe2\x84\xaa" "ELVIN kelvin"),
    };
    qz::RuleSet rules;
    const std::vector<qz::RuleCondition> conditions = one_rule_each(condition_texts, rules);
    const auto prefilter = built([&] { return text_prefilter(rules); });
    ASSERT_TRUE(prefilter);
    EXPECT_GT(prefilter->screened_count(), 10u);

    const auto evaluate = [](const qz::RuleCondition& c, mime::message_t& message, message_text_t& text) {
        match_set_t set;
        std::string answer;
        try {
            if (c.has_body_part_header_match()) {
                boost::asio::io_service io;
                const auto result = conditions::evaluate_body_part_header_match(io, c, message, set, 8, &text);
                result.task->start([&](const std::exception_ptr& error, bool value) {
                    answer = error ? "error" : value ? "true" : "false";
                });
                io.run();
            } else {
                const auto result = c.has_header_match()     ? conditions::evaluate_header_match(c, message, text, set)
                                    : c.has_body_match()     ? conditions::evaluate_body_match(c, 8, message, text, set)
                                                             : conditions::evaluate_attachment_name_match(c, message, set, 8, &text);
                answer = *result.value ? "true" : "false";
            }
        } catch (const std::exception& e) {
            answer = std::string("error ") + e.what();
        }
        return answer + " " + recorded(set);
    };
    for (const auto& text : messages) {
        auto with_message = rules::testing::parse(text);
        auto without_message = rules::testing::parse(text);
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
    std::string out = "=?UTF-8?Q?";
    for (const char c : text) {
        char hex[4];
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
    const std::vector<field_case_t> fields = {
        {"X-Note: " + encoded_word("a\nX-Spam-Flag: YES"), true},
        {"X-Note: " + encoded_word("a\rX-Spam-Flag: YES"), true},
        {"X-Note: " + encoded_word("a\fX-Spam-Flag: YES"), true},
        {"X-Note: " + encoded_word("a\xc2\x85X-Spam-Flag: YES"), true},       // U+0085
        {"X-Note: " + encoded_word("a\xe2\x80\xa8X-Spam-Flag: YES"), true},   // U+2028
        {"X-Note: " + encoded_word("a\xe2\x80\xa9X-Spam-Flag: YES"), true},   // U+2029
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
        {"S\xc3\xbc" "bject: invoice", false},
        {"X-Note: a X-Spam-Flag: YES", false},
        {"X-Note: " + encoded_word("a X-Spam-Flag: YES"), false},
    };
    std::vector<std::string> messages;
    std::string all_fields;
    for (const auto& f : fields) {
        messages.push_back(rules::testing::crlf(plain_fields) + f.field + "\r\n\r\nbody\r\n");
        all_fields += f.field + "\r\n";
    }
    messages.push_back(rules::testing::crlf(plain_fields) + all_fields + "\r\nbody\r\n");

    qz::RuleSet rules;
    const std::vector<qz::RuleCondition> conditions = one_rule_each(condition_texts, rules);
    const auto prefilter = built([&] { return text_prefilter(rules); });
    ASSERT_TRUE(prefilter);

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
        std::string injected;
        for (std::size_t i = 0; i < conditions.size(); ++i) {
            const std::string answer = evaluate(conditions[i], *without_message, without);
            EXPECT_EQ(evaluate(conditions[i], *with_message, with), answer) << condition_texts[i] << " over\n"
                                                                             << messages[m];
            if (i < 2)
                injected += answer.substr(0, answer.find(' '));
        }
        if (m < fields.size()) {
            std::string subjects;
            for (const std::size_t read : without.header_fields_read(*without_message, nullptr))
                subjects += "\n" + *without.header_field(read).subject;
            EXPECT_EQ(injected != "falsefalse", fields[m].injects) << fields[m].field << " read as" << subjects;
        }
    }
}

// A condition anchored on a name makes the text of no other plain field;
// a later condition that reads every field makes only the missing ones.
TEST(PatternPrefilter, FieldNameScreenMakesOnlyTheTextsItReads)
{
    const auto prefilter = std::make_shared<const pattern_prefilter_t>(
        std::vector<std::string>{"^subject: hello", "^x-other:", "hello"}, pattern_alphabet_t::code_points,
        text_pattern_compiles);
    auto message = rules::testing::parse(rules::testing::simple_message()); // From, To, Subject, Message-ID
    message_text_t text;
    text.use_prefilter(prefilter);
    qz::RuleCondition condition;
    condition.mutable_header_match()->add_item("^subject: hello");
    match_set_t set;
    EXPECT_TRUE(*conditions::evaluate_header_match(condition, *message, text, set).value);
    EXPECT_EQ(text.header_subjects_made(), 1u);
    condition.mutable_header_match()->set_item(0, "^x-other:");
    EXPECT_FALSE(*conditions::evaluate_header_match(condition, *message, text, set).value);
    EXPECT_EQ(text.header_subjects_made(), 1u);
    condition.mutable_header_match()->set_item(0, "hello");
    EXPECT_TRUE(*conditions::evaluate_header_match(condition, *message, text, set).value);
    EXPECT_EQ(text.header_subjects_made(), 4u);
}

// The envelope conditions with the rule set's envelope database and
// without it: the same answers, matched patterns and errors.
TEST(PatternPrefilter, EnvelopeConditionsAnswerAsWithoutIt)
{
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
    EXPECT_GT(prefilter->screened_count(), 8u);
    EXPECT_NE(text_prefilter(rules), prefilter); // no text patterns: no text database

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
        if (const auto& m = set.message_match()) {
            matched = m->mail_from_regex.value_or("") + "|" + m->rcpt_to_regex.value_or("");
            for (const auto& p : m->rcpt_to_all_regex.value_or(std::set<std::string>{}))
                matched += "|" + p;
        }
        return answer + " " + matched;
    };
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
        address_screen_t screen;
        screen.use_prefilter(prefilter);
        for (std::size_t i = 0; i < conditions.size(); ++i)
            EXPECT_EQ(evaluate(conditions[i], from, to, &screen), evaluate(conditions[i], from, to, nullptr))
                << condition_texts[i] << " for " << from;
    }
}

} // namespace
} // namespace qd::rules
