#include "kuv/url/idn.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "kuv/url/percent.h"
#include "kuv/url/punycode.h"
#include "kuv/url/text_view.h"

namespace kuv {
namespace {

TEST(KuvTextView, FindAndSubstr)
{
    const std::string s = "abc.xn--def";
    text_view_t all(s);
    EXPECT_EQ(all.find('.'), 3u);
    EXPECT_EQ(all.rfind('c'), 2u);
    EXPECT_EQ(all.find("zz"), text_view_t::npos);
    text_view_t left = all.left(4); // "abc."
    // A needle that begins inside the view may run on past its end.
    EXPECT_EQ(left.find(".xn--"), 3u);
    EXPECT_EQ(left.rfind("c.x"), 2u);
    EXPECT_EQ(all.substr(4, 100).to_string(), "xn--def");
    EXPECT_EQ(all.substr(11, 2).size(), 0u);
    EXPECT_EQ(all.substr(50, 2).begin(), all.begin());
    EXPECT_EQ(all.right(3).to_string(), "def");
    EXPECT_EQ(all.right(30).to_string(), s);
    EXPECT_EQ(text_view_t().find('a'), text_view_t::npos);
    EXPECT_EQ(all.substr(11, 0).find(""), text_view_t::npos);
    EXPECT_EQ(all.at(4), 'x');
    EXPECT_THROW(all.at(11), std::out_of_range);
}

TEST(KuvPercent, Decode)
{
    const struct {
        std::string in, out;
    } cases[] = {
        {"a%2Fb", "a/b"},       {"a%2fb", "a/b"}, {"a+b", "a b"},
        {"100%", "100%"},       {"%4", "%4"},     {"%G1", "%G1"},
        {"a+b%", "a+b%"},       {"", ""},         {"%00", std::string(1, '\0')},
        {"%C3%A9", "\xC3\xA9"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(url_decode(c.in), c.out) << c.in;
    EXPECT_TRUE(has_percent(std::string("a%")));
    EXPECT_FALSE(has_percent(std::string("a+b")));
}

TEST(KuvPercent, Encode)
{
    const struct {
        std::string in;
        int extra;
        std::string out;
    } cases[] = {
        {" ", -1, "%20"},   {"\xC3\xA9", -1, "%C3%A9"}, {"*+-._aZ09", -1, "*+-._aZ09"}, {"/a", '/', "/a"},
        {"/a", -1, "%2Fa"}, {"%", -1, "%25"},           {"\xFF", -1, "\xFF"},           {"\xFF", '/', "%FF"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(url_encode(c.in, c.extra), c.out) << c.in;
}

TEST(KuvIdn, AceTests)
{
    EXPECT_TRUE(has_ace_label(std::string("xn--abc")));
    EXPECT_TRUE(has_ace_label(std::string("www.xn--abc.com")));
    EXPECT_FALSE(has_ace_label(std::string("XN--abc")));
    EXPECT_FALSE(has_ace_label(std::string("axn--abc")));
    EXPECT_FALSE(needs_ace_encoding(std::string()));
    EXPECT_FALSE(needs_ace_encoding(std::string("Ab-9.c")));
    EXPECT_TRUE(needs_ace_encoding(std::string("a_b")));
    EXPECT_TRUE(needs_ace_encoding(std::string("a b")));
    EXPECT_TRUE(needs_ace_encoding(std::string("\xC3\xA9")));
}

TEST(KuvIdn, Labels)
{
    EXPECT_EQ(decode_ace_label(std::string("xn--ab-cja")), "ab\xC3\xA9");
    EXPECT_EQ(decode_ace_label(std::string("xn--")), "");
    EXPECT_EQ(decode_ace_label(std::string("ab-cja")), "");
    // Valid Punycode, but the label is longer than 260 bytes.
    EXPECT_EQ(decode_ace_label("xn--" + std::string(257, 'a')), "");
    EXPECT_EQ(decode_ace_label("xn--" + std::string(62, 'a') + "-"), std::string(62, 'a'));
    EXPECT_EQ(decode_ace_label("xn--" + std::string(64, 'a') + "-"), ""); // 64 code points
    // 0xD800 (a surrogate) is dropped: basic "a", then n = 0xD800 at index 1.
    // Encoded by hand: delta = (0xD800 - 0x80) * 2 + 1.
    {
        const uint32_t in[] = {'a', 0xD800, 'b'};
        char out[64];
        uint32_t n = sizeof out;
        ASSERT_EQ(punycode_encode(3, in, nullptr, &n, out), punycode_success);
        EXPECT_EQ(decode_ace_label("xn--" + std::string(out, n)), "ab");
    }

    EXPECT_EQ(encode_ace_label(std::string("ab\xC3\xA9")), "xn--ab-cja");
    EXPECT_EQ(encode_ace_label(std::string(63, 'a')), "xn--" + std::string(63, 'a') + "-");
    EXPECT_EQ(encode_ace_label(std::string(64, 'a')), "");
    EXPECT_EQ(encode_ace_label(std::string("\xFF\xFE")), "xn--");
    EXPECT_NE(encode_ace_label(std::string("Ab\xC3\xA9")), encode_ace_label(std::string("ab\xC3\xA9")));
}

TEST(KuvIdn, Hosts)
{
    const struct {
        std::string in, unicode;
    } cases[] = {
        {"", ""},
        {".", "."},
        {"www.xn--ab-cja.com.", "www.ab\xC3\xA9.com."},
        {"a.xn--!!.b", "a..b"},                   // a label that fails to decode stays empty
        {"xn--ab-cja\xE3\x80\x82xn--ab-cja", ""}, // U+3002 does not separate labels
    };
    for (const auto& c : cases)
        EXPECT_EQ(host_to_unicode(c.in), c.unicode) << c.in;
    EXPECT_EQ(host_to_ascii(std::string("www.ab\xC3\xA9.com.")), "www.xn--ab-cja.com.");
    EXPECT_EQ(host_to_ascii(std::string("a..b")), "a..b");
    EXPECT_EQ(host_to_ascii(std::string()), "");
}

// host_table.tsv: generated hosts (Unicode, ACE, mixed and malformed labels)
// with the two conversions they are known to give, one host a line: host,
// host_to_unicode, host_to_ascii, separated by tabs; \xHH stands for a byte
// that is not well-formed UTF-8, a control, a space or a backslash.
std::string unescape(const std::string& field)
{
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] == 'x') {
            out += char(std::stoi(field.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

TEST(KuvIdn, RecordedHostTable)
{
    std::ifstream in(QD_SOURCE_DIR "/kuv/url/host_table.tsv", std::ios::binary);
    ASSERT_TRUE(in);
    std::string line;
    size_t rows = 0;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::stringstream split(line);
        for (std::string f; std::getline(split, f, '\t');)
            fields.push_back(unescape(f));
        fields.resize(3); // a trailing empty field
        ++rows;
        EXPECT_EQ(host_to_unicode(fields[0]), fields[1]) << "line " << rows << ": " << line;
        EXPECT_EQ(host_to_ascii(fields[0]), fields[2]) << "line " << rows << ": " << line;
    }
    EXPECT_GT(rows, 2000u);
}

} // namespace
} // namespace kuv
