// Bulk charset conversion against the stream converter it replaced
// (Boost.Locale, converting chunk by chunk), and its own edge cases.
#include "mime/charset_conversion.h"

#include <boost/locale/encoding.hpp>
#include <gtest/gtest.h>

#include <random>

namespace qd::mime {
namespace {

// Skips undecodable bytes, as convert_to_utf8 does; otherwise the random bodies could end in an
// exception instead of a text to compare.
std::string reference(const std::string& body, const std::string& charset)
{
    return boost::locale::conv::to_utf<char>(body, charset, boost::locale::conv::skip);
}

// Table names match in any letter case, so "ISO-8859-1" shares the table of "iso-8859-1"; the
// aliases "latin1" and "cp1252" are not in the table list and take the converter pass.
TEST(CharsetConversion, SameTextAsTheStreamConverter)
{
    // Random bytes: every byte value, undecodable ones and sequences cut
    // short included, in table, multi-byte and stateful charsets.
    const char* const charsets[] = {"iso-8859-1",   "ISO-8859-1", "windows-1252", "iso-8859-7", "koi8-r",
                                    "windows-1251", "us-ascii",   "latin1",       "cp1252",     "utf-8",
                                    "shift_jis",    "gb2312",     "big5",         "euc-jp",     "euc-kr",
                                    "iso-2022-jp",  "utf-16",     "utf-16le",     "utf-7",      "windows-874"};
    // The fixed seed repeats the same bodies on each run. One generator serves the whole list, so
    // adding a charset shifts the bodies of those after it.
    std::mt19937 random(31);
    for (const char* charset : charsets) {
        for (int round = 0; round < 200; ++round) {
            std::string body(random() % 300, '\0');
            // Odd rounds draw from all 256 values. Even rounds draw printable ASCII three times in
            // four, so about one eight-byte word in ten (0.75^8) is pure ASCII and takes the
            // table's whole-word copy.
            for (char& c : body)
                c = static_cast<char>(round % 2 ? random() % 256
                                                : (random() % 4 ? 0x20 + random() % 95 : 0x80 + random() % 128));
            ASSERT_EQ(convert_to_utf8(body, charset).text, reference(body, charset)) << charset << " round " << round;
        }
    }
}

TEST(CharsetConversion, Cases)
{
    struct case_t {
        const char* label;
        const char* charset;
        // A std::string, since the UTF-16 body holds a zero byte that would end a C string.
        std::string body;
        std::string text;
    };
    // Literals are split before a "b" because a hex escape takes in every hex digit that follows
    // it.
    const case_t cases[] = {
        {"Latin-1 letter", "iso-8859-1", "caf\xe9", "caf\xc3\xa9"},
        {"windows-1252 euro; its undefined 0x81 skipped", "windows-1252", "\x80 \x81x", "\xe2\x82\xac x"},
        {"invalid UTF-8 skipped byte by byte", "UTF-8",
         "a\xff\xc3"
         "b\xc3\xa9",
         "ab\xc3\xa9"},
        {"US-ASCII keeps only ASCII", "us-ascii",
         "a\xe9"
         "b",
         "ab"},
        {"Shift_JIS half-width kana: one byte to three", "shift_jis", std::string(5, '\xb1'),
         [] {
             std::string s;
             for (int i = 0; i < 5; ++i)
                 s += "\xef\xbd\xb1";
             return s;
         }()},
        {"UTF-16 cut in the middle of a unit", "utf-16le", std::string("A\0B", 3), "A"},
        {"a stateful charset's last letter is written out", "windows-1255", "\xe0\xc4", "\xd7\x90\xd6\xb4"},
        // The stream converter loses the held letter when an undecodable
        // byte ends the body; it is kept here.
        {"held letter before a last undecodable byte", "windows-1255", "a\xf1\x8f", "a\xd7\xa1"},
        {"empty body", "iso-8859-2", "", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(convert_to_utf8(c.body, c.charset).text, c.text) << c.label;
}

TEST(CharsetConversion, LargeBodiesGrowTheOutputAsNeeded)
{
    // Three output bytes for every input byte, well past the first guess.
    const std::string kana(1 << 20, '\xb1');
    // The first buffer has 1048576 + 524288 + 16 = 1572880 bytes and 3145728 are needed, so one
    // doubling, to 3145760, is enough.
    const std::string text = convert_to_utf8(kana, "shift_jis").text;
    // Fatal on failure: with a text under three bytes, the substr below would throw.
    ASSERT_EQ(text.size(), 3 * kana.size());
    EXPECT_EQ(text.substr(text.size() - 3), "\xef\xbd\xb1");
    const std::string latin(1 << 20, '\xe9');
    const converted_text_t converted = convert_to_utf8(latin, "windows-1252");
    EXPECT_EQ(converted.text.size(), 2 * latin.size());
    EXPECT_TRUE(converted.valid_utf8) << "a single-byte charset goes through its table";
}

TEST(CharsetConversion, UnknownCharsetKeepsTheConvertersError)
{
    try {
        // No table and no system converter takes this name, so the error comes from the Boost
        // fallback.
        convert_to_utf8("text", "x-no-such-charset");
        FAIL() << "no error";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Invalid or unsupported charset:x-no-such-charset");
    }
}

} // namespace
} // namespace qd::mime
