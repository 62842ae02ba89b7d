#include <mimetic/rfc822/rfc2047.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

namespace rfc2047 = mimetic::rfc2047;

TEST(MimeRfc2047, Decode)
{
    struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"=?ISO-8859-1?Q?a?= =?ISO-8859-1?Q?b?=", "ab"},
        {"=?ISO-8859-1?Q?a?=  \r\n\t=?ISO-8859-1?Q?b?=", "ab"},
        {"=?ISO-8859-1?Q?a?= plain", "a plain"},
        {"plain =?UTF-8?B?w6Q=?=", "plain \xc3\xa4"},
        {"  lots \t of \r\n  space  ", "lots of space"},
        {"=?UTF-8?Q?hello_world?=", "hello world"},
        {"=?utf-8?q?lower?=", "lower"},
        {"=?utf-8?b?w6Q=?=", "\xc3\xa4"},
        {"=?UTF-8?X?a?=", "=?UTF-8?X?a?="},
        {"=?UTF-8?QQ?a?=", "=?UTF-8?QQ?a?="},
        // as readers decode them: an unknown charset reads as US-ASCII
        // (the bytes that do not convert skipped), a charset may carry a
        // language, a word may be glued to text or to another word
        {"=?x-unknown-charset?Q?a?=", "a"},
        {"=?x-nosuch?B?ZXZpbC5leGU=?=", "evil.exe"},
        {"=?x-nosuch?Q?caf=E9?= x", "caf x"},
        {"=?utf-8*en?Q?a?=", "a"},
        {"=?U\xffTF-8?Q?caf=C3=A9?=", "caf"}, // no charset, though the converter would find one
        {"=?utf-8?Q?evil=2Eex?=e", "evil.exe"},
        {"ab=?utf-8?Q?evil?=", "abevil"},
        {"=?utf-8?Q?a?==?utf-8?Q?b?=", "ab"},
        {"=?utf-8?Q?a?=x =?utf-8?Q?b?=", "ax b"},
        {"=?utf-8?Q?a?= x=?utf-8?Q?b?=", "a xb"},
        {"==?utf-8?Q?a?=?=", "=a?="},
        {"=?utf-8?Q?a", "=?utf-8?Q?a"},
        {"=??Q?a?=", "=??Q?a?="},
        {"=?UTF8?B?w6Q=?=", "\xc3\xa4"},
        {"=?KOI8-R?B?8NLJ18XU?=", "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82"},
        {"=?UTF-8?Q?a?b?=", "=?UTF-8?Q?a?b?="},
        {"=?=", "=?="},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rfc2047::decode(c.in), c.out) << c.in;
}

TEST(MimeRfc2047, LongWordIsDecodedAsReadersDo)
{
    // RFC 2047 allows 75 characters; readers decode longer words too, and
    // a name hidden in one must not pass unread
    std::string payload(1000, 'a');
    EXPECT_EQ(rfc2047::decode("=?UTF-8?Q?" + payload + "?="), payload);
    EXPECT_EQ(rfc2047::decode("=?UTF-8?Q?evil.exe" + std::string(100, '_') + "?="), "evil.exe" + std::string(100, ' '));
}

TEST(MimeRfc2047, EncodePrintableAsciiUnchanged)
{
    EXPECT_EQ(rfc2047::encode(""), "");
    EXPECT_EQ(rfc2047::encode("plain text, with (specials)!"), "plain text, with (specials)!");
    EXPECT_EQ(rfc2047::encode("tab\there"), "=?UTF8?B?dGFiCWhlcmU=?=");
    EXPECT_EQ(rfc2047::encode("caf\xc3\xa9"), "=?UTF8?B?Y2Fmw6k=?=");
}

std::vector<std::string> words(const std::string& s)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t sp = s.find(' ', start);
        out.push_back(s.substr(start, sp - start));
        if (sp == std::string::npos)
            return out;
        start = sp + 1;
    }
}

TEST(MimeRfc2047, EncodeSplitsIntoShortWordsOfWholeCharacters)
{
    std::string cyrillic, cjk;
    for (int i = 0; i < 30; ++i) {
        cyrillic += "\xd0\x96"; // Zhe
        cjk += "\xe4\xb8\xad";  // zhong
    }
    struct {
        std::string text;
        std::vector<std::size_t> chars;
    } cases[] = {{cyrillic, {24, 6}}, {cjk, {16, 14}}};
    for (const auto& c : cases) {
        std::string enc = rfc2047::encode(c.text);
        auto w = words(enc);
        ASSERT_EQ(w.size(), c.chars.size()) << enc;
        for (std::size_t i = 0; i < w.size(); ++i) {
            EXPECT_LT(w[i].size(), 76u);
            bool decoded = false;
            std::string d = rfc2047::decode_word(w[i], decoded);
            EXPECT_TRUE(decoded);
            EXPECT_EQ(d.size(), c.chars[i] * (c.text.size() / 30));
        }
        EXPECT_EQ(rfc2047::decode(enc), c.text);
    }
}

// Converters are kept per thread and per charset, and reused word after
// word: every word still starts in its charset's initial shift state, an
// unknown charset still reads as US-ASCII each time, and a value of more
// charsets than are kept, cycling, in several threads at once, decodes as
// each of its words decodes alone in a thread of its own.
TEST(MimeRfc2047, ConvertersReusedDecodeEveryWordAsAlone)
{
    struct {
        std::string in;
        std::string out;
    } cases[] = {
        // the first word ends in the double-byte set; the next starts in ASCII
        {"=?iso-2022-jp?B?GyRCMCE=?= =?ISO-2022-JP?Q?abc?= =?iso-2022-jp?Q?abc?=", "\xe4\xba\x9c"
                                                                                   "abcabc"},
        {"=?x-nosuch?Q?caf=E9?= =?X-NoSuch?Q?caf=E9?= =?x-nosuch?Q?caf=E9?=", "cafcafcaf"},
        // a charset only the second converter knows
        {"=?x-mac-cyrillic?Q?=80?= =?x-mac-cyrillic?Q?=81?=", "\xd0\x90\xd0\x91"},
        // each word reads its own byte-order mark
        {"=?utf-16?B?/v8AYQ==?= =?utf-16?B?//5iAA==?= =?utf-16?B?/v8AYw==?=", "abc"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rfc2047::decode(c.in), c.out) << c.in;

    std::vector<std::string> names = {"iso-2022-jp", "utf-8", "UTF-16LE", "x-nosuch", "shift_jis", "big5", "utf-7"};
    for (int i = 1; i <= 16; ++i)
        names.push_back("iso-8859-" + std::to_string(i));
    for (int i = 0; i <= 8; ++i)
        names.push_back("windows-125" + std::to_string(i));
    for (const char* name :
         {"koi8-r", "koi8-u", "x-other", "gb18030", "euc-kr", "cp437", "cp850", "x-mac-cyrillic", "scsu", "ibm-1047"})
        names.push_back(name);
    ASSERT_GT(names.size(), 32u); // more than are kept
    const std::string bytes = "=1B$B0!=E9=FF=80a_b";
    std::string value, expected;
    for (int round = 0; round < 3; ++round)
        for (const std::string& name : names) {
            const std::string word = "=?" + name + "?Q?" + bytes + "?=";
            std::string alone;
            std::thread([&] { alone = rfc2047::decode(word); }).join();
            value += " " + word;
            expected += alone;
        }
    EXPECT_EQ(rfc2047::decode(value), expected);
    std::vector<std::string> outputs(4);
    std::vector<std::thread> threads;
    for (auto& output : outputs)
        threads.emplace_back([&value, &output] { output = rfc2047::decode(value); });
    for (auto& thread : threads)
        thread.join();
    for (const auto& output : outputs)
        EXPECT_EQ(output, expected);
}

} // namespace
