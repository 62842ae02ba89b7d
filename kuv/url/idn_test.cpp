#include "kuv/url/idn.h"

#include <gtest/gtest.h>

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

} // namespace
} // namespace kuv
