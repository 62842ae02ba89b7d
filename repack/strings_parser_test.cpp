// The strings parser from a table of texts, each fed whole and split at
// every byte position (the same entries, the same error position).
#include "repack/strings_parser.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace qd::utils {
namespace {

using entries_t = std::vector<std::pair<std::string, std::string>>;

// What one run of the parser shows: the entries delivered, whether the input could end there, and
// the error text, empty when nothing was thrown. Entries that came before an error stay in the
// list, so a case can expect both, as "semicolon at top level" does.
struct outcome_t {
    entries_t entries;
    bool complete = false;
    std::string error;

    bool operator==(const outcome_t& o) const
    {
        return entries == o.entries && complete == o.complete && error == o.error;
    }
};

// gtest finds this by argument-dependent lookup, so a failed comparison prints readable entries
// rather than the bytes of the object.
std::ostream& operator<<(std::ostream& os, const outcome_t& o)
{
    for (const auto& [k, v] : o.entries)
        os << "[" << k << "]=[" << v << "] ";
    return os << (o.complete ? "complete" : "incomplete") << " " << o.error;
}

// Feeds `text` in chunks cut at the given positions.
outcome_t run(const std::string& text, const std::vector<std::size_t>& cuts)
{
    outcome_t o;
    // One parser serves all the chunks of a run: a key, escape or comment cut in the middle has to
    // be finished from the state it kept.
    strings_parser_t parser;
    auto cb = [&](std::string&& k, std::string&& v) { o.entries.emplace_back(std::move(k), std::move(v)); };
    std::size_t from = 0;
    try {
        // Cuts must ascend and stay within the text, because each ends the range begun at the one
        // before. With no cuts the whole text goes in the last feed.
        for (std::size_t cut : cuts) {
            parser.feed(text.data() + from, text.data() + cut, cb);
            from = cut;
        }
        parser.feed(text.data() + from, text.data() + text.size(), cb);
    } catch (const strings_parser_exception_t& e) {
        o.error = e.what();
    }
    // Asked after a failure too; the table expects false there.
    o.complete = parser.complete();
    return o;
}

struct case_t {
    const char* label;
    std::string text;
    outcome_t expected;
};

TEST(StringsParser, TableWholeAndSplitAtEveryByte)
{
    // Positions start at 1 and count bytes, not characters: in "columns count bytes" the letter é
    // takes columns 2 and 3, so the stray x is at column 6. A \U escape becomes UTF-8, \U20AC
    // giving three bytes, and the lone surrogate \Ud800 is encoded as it stands instead of being
    // refused.
    const std::vector<case_t> cases{
        {"empty", "", {{}, true, ""}},
        {"space and comments", " \t/* c ** */\n// line\n\r\n", {{}, true, ""}},
        {"one entry", "\"a\" = \"b\";", {{{"a", "b"}}, true, ""}},
        {"comments between tokens", "\"k\"/*x*/=// y\n\"v\" /**/ ;", {{{"k", "v"}}, true, ""}},
        {"escapes",
         R"("q\"\\\n\r" = "\U00E9\U0041\U20AC\Ud800";)",
         {{{"q\"\\\n\r", "\xC3\xA9"
                         "A"
                         "\xE2\x82\xAC"
                         "\xED\xA0\x80"}},
          true,
          ""}},
        {"raw bytes and line feeds kept", "\"a\nb\" = \"\xff\x01/*\";\n", {{{"a\nb", "\xff\x01/*"}}, true, ""}},
        {"empty key and value", "\"\" = \"\";", {{{"", ""}}, true, ""}},
        {"two entries", "\"a\"=\"1\";\"b\"=\"2\";", {{{"a", "1"}, {"b", "2"}}, true, ""}},
        {"bare value", "\"a\" = b", {{}, false, "line 1, column 7: Syntax error"}},
        {"semicolon at top level", "\"a\"=\"1\";\n;", {{{"a", "1"}}, false, "line 2, column 1: Syntax error"}},
        {"no final semicolon", "\"a\" = \"b\"", {{}, false, ""}},
        {"inside block comment at end", "/* open", {{}, false, ""}},
        {"line comment without line feed", "// last", {{}, false, ""}},
        {"lower-case u escape", "\"\\u0041\"", {{}, false, "line 1, column 3: Syntax error"}},
        {"t escape", "\"\\t\"", {{}, false, "line 1, column 3: Syntax error"}},
        {"short hex", "\"\\U00G1\"", {{}, false, "line 1, column 6: Syntax error"}},
        {"lone slash", "/x", {{}, false, "line 1, column 2: Syntax error"}},
        {"columns count bytes", "\"\xC3\xA9\" x", {{}, false, "line 1, column 6: Syntax error"}},
        {"line count inside value",
         "\"a\" = \"1\n2\n\" ;\n x",
         {{{"a", "1\n2\n"}}, false, "line 4, column 2: Syntax error"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run(c.text, {}), c.expected) << c.label;
        // Both ends are included, so an empty first chunk and an empty last chunk are tried as
        // well.
        for (std::size_t cut = 0; cut <= c.text.size(); ++cut)
            EXPECT_EQ(run(c.text, {cut}), c.expected) << c.label << " cut at " << cut;
        std::vector<std::size_t> bytes;
        // Cuts run from 1 to size - 1 and the last feed in run() brings the final byte, so a text
        // of 8 bytes gives 8 feeds of one byte.
        for (std::size_t i = 1; i < c.text.size(); ++i)
            bytes.push_back(i);
        EXPECT_EQ(run(c.text, bytes), c.expected) << c.label << " byte by byte";
    }
}

TEST(StringsParser, StaysFailedWithTheSamePosition)
{
    strings_parser_t parser;
    auto cb = [](std::string&&, std::string&&) {};
    const std::string bad = "x";
    EXPECT_THROW(parser.feed(bad.data(), bad.data() + 1, cb), strings_parser_exception_t);
    try {
        // An empty range has no byte to object to, so this throws only if the failed state is
        // reported before any input is looked at.
        parser.feed(nullptr, nullptr, cb);
        FAIL() << "no exception on an empty range after an error";
    } catch (const strings_parser_exception_t& e) {
        EXPECT_STREQ(e.what(), "line 1, column 1: Syntax error");
        EXPECT_EQ(e.line(), 1);
        EXPECT_EQ(e.column(), 1);
    }
    EXPECT_FALSE(parser.complete());
}

TEST(StringsParser, ExceptionTextAndEmptyCallback)
{
    // A line of -1 drops the whole position, even with a column given; a column of -1 drops only
    // the column.
    EXPECT_STREQ(strings_parser_exception_t("m", -1, 4).what(), "m");
    EXPECT_STREQ(strings_parser_exception_t("m", 2, -1).what(), "line 2: m");
    strings_parser_t parser;
    const std::string text = "\"a\"=\"b\";";
    // The braces make an empty std::function. The parser calls it once the entry is complete, and
    // the exception of that call leaves feed() as it is.
    EXPECT_THROW(parser.feed(text.data(), text.data() + text.size(), {}), std::bad_function_call);
}

} // namespace
} // namespace qd::utils
