#include "rules/patterns/pattern_cache.h"
#include "rules/patterns/pattern_prefilter.h"
#include "rules/patterns/text_patterns.h"

#include <google/protobuf/repeated_field.h>

#include <gtest/gtest.h>

#include <cstdint>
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
    {"\xe2\x84\xaa", true}, // U+212A KELVIN SIGN: folds to k
    {"\\x{212A}elvin", true},
    {"istanbul", true}, // U+0130 folds to i
    {"\xc4\xb0stanbul", true},
    {"stra\xc3\x9f"
     "e",
     true},                                                     // no one-to-many folding: ß is not ss
    {"\xce\xa3\xce\xa3", true},                                 // capital sigma
    {"\xc7\x85", true},                                         // U+01C5 titlecase dz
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
    {"(a)\\1", false},    // back-reference
    {"(?x) a b", false},  // extended mode
    {"(?(1)a|b)", false}, // conditional
    {"(a+)+$", false},    // nested repeat: the exact engine's bound must still fire
    {"(a|aa)*b", false},
    {"a\\Kb", false},
    {"x*", false}, // matches the empty subject
    {"", false},
    {"^$", false},
    {"[", false}, // the exact engine rejects it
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
    "\xe2\x84\xaa", // KELVIN SIGN
    "K",
    "kelvin",
    "\xe2\x84\xaa"
    "ELVIN",
    "\xc4\xb0STANBUL",
    "iSTANBUL",
    "STRASSE strasse",
    "\xcf\x83\xcf\x82", // σς
    "\xcf\x83\xcf\x83",
    "\xc7\x84 \xc7\x86", // DŽ dž
    "\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82!",
    "ABC\xd9\xa5", // Arabic-Indic digit five
    "\xd9\xa5\xd9\xa5\xd9\xa5-\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4",
    "\xd0\xbf\xd1\x80\xd0\xb8@\xd0\xb4\xd0\xbe\xd0\xbc",
    "a\xc2\xa0"
    "b a\xe3\x80\x80"
    "b",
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
    "\xe6\x97\xa5"
    "1",
    "CAF\xc3\x89 \xc3\x89T\xc3\x89",
    "bc",
    "virus.EXE",
    "aa",
    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!",
    "\xe2\x84\xaa"
    "ILO \xc3\xa9"
    "1",
    "x\xef\xbd\x99", // fullwidth y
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
            << pattern_cases[i].pattern << " -> "
            << prefilter_expression(pattern_cases[i].pattern, pattern_alphabet_t::code_points).value_or("(none)");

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
                text_patterns_t search(
                    list, [](const std::string&, const std::string& what) { throw std::invalid_argument(what); });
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
        {"^S\xc3\xbc"
         "bject:",
         ""},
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

} // namespace
} // namespace qd::rules
