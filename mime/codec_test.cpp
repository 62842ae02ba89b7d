/*
 * Checks the Base64 and Quoted-Printable codecs against literal texts, mostly one direction at a
 * time, so that a mistake shared by encoder and decoder cannot cancel itself out. One longer input
 * per codec also goes through both directions, after its line layout was checked. The layouts
 * differ: Base64 lines end with CR LF, Quoted-Printable ones with a bare LF.
 */
#include "mime/codec.h"
#include <gtest/gtest.h>

namespace qd::mime {
namespace {

using codec::base64_t;
using codec::qp_t;

TEST(MimeBase64Codec, LineLayout)
{
    EXPECT_EQ(base64_t::encode(""), "");
    EXPECT_EQ(base64_t::encode("a"), "YQ==");
    EXPECT_EQ(base64_t::encode("ab"), "YWI=");
    EXPECT_EQ(base64_t::encode("abc"), "YWJj");
    // 57 bytes give exactly 76 characters: the line still ends with CR LF
    std::string out57 = base64_t::encode(std::string(57, 'x'));
    EXPECT_EQ(out57.size(), 78u);
    EXPECT_EQ(out57.substr(76), "\r\n");
    std::string out58 = base64_t::encode(std::string(58, 'x'));
    EXPECT_EQ(out58.substr(76, 2), "\r\n");
    // The 58th byte starts a group of its own on the second line, padded to four characters.
    EXPECT_EQ(out58.substr(78), "eA==");
    std::string big(1000, '\xff');
    std::string enc = base64_t::encode(big);
    // 1000 bytes make 1336 characters, so 17 full lines; a step of 78 is one line with its CR LF.
    for (std::size_t pos = 76; pos < enc.size(); pos += 78)
        EXPECT_EQ(enc.substr(pos, 2), "\r\n");
    EXPECT_EQ(base64_t::decode(enc), big);
}

TEST(MimeBase64Codec, DecodeSkipsStrayCharacters)
{
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"YWJj", "abc"}, {"YW\r\nJj", "abc"}, {" Y W J j ", "abc"}, {"Y*W#J\x80j", "abc"},
        {"YWI", "ab"},   {"YQ", "a"},         {"YWJjZA", "abcd"},   {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(base64_t::decode(c.in), c.out) << c.in;
}

TEST(MimeQuotedPrintableCodec, Decode)
{
    // Trimming stops at the last decoded escape: in "a =20  =20 " the line is kept up to length 6
    // and only the seventh character, a literal blank, goes.
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"a=3Db", "a=b"},
        {"caf=C3=A9", "caf\xc3\xa9"},
        {"caf=c3=a9", "caf\xc3\xa9"},
        {"soft=\r\nbreak", "softbreak"},
        {"soft=\nbreak", "softbreak"},
        {"trailing   \r\nx", "trailing\r\nx"},
        // encoded trailing blanks are text; only literal ones are padding
        {"a=20\r\nb", "a \r\nb"},
        {"a=20", "a "},
        {"a=09 \t\nb", "a\t\nb"},
        {"a =20  =20 \r\n", "a     \r\n"},
        // a bare CR is no line end
        {"a \rb =\rc", "a \rb =\rc"},
        {"bad=ZZ", "bad=ZZ"},
        {"end=", "end"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qp_t::decode(c.in), c.out) << c.in;
}

TEST(MimeQuotedPrintableCodec, Encode)
{
    struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain text", "plain text"},
        {"a=b", "a=3Db"},
        {"caf\xc3\xa9", "caf=C3=A9"},
        {"line one\r\nline two", "line one\nline two"},
        {"blank at end \r\nx", "blank at end=20\nx"},
        {"From here", "=46rom here"},
        {".\r\nx", "=2E\nx"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qp_t::encode(c.in), c.out) << c.in;
    // Soft breaks leave room for their "=": the lines hold 75, 75 and 50 letters, the first two
    // being 76 long with the sign.
    std::string longline(200, 'a');
    std::string enc = qp_t::encode(longline);
    std::size_t start = 0;
    // The last line has no LF, so a failed find means the rest of the text.
    while (start < enc.size()) {
        std::size_t nl = enc.find('\n', start);
        std::size_t len = (nl == std::string::npos ? enc.size() : nl) - start;
        EXPECT_LE(len, 76u);
        start = nl == std::string::npos ? enc.size() : nl + 1;
    }
    EXPECT_EQ(qp_t::decode(enc), longline);
}

} // namespace
} // namespace qd::mime
