#include "mime/url_finder.h"
#include "framework/error.h"
#include <gtest/gtest.h>

namespace qd::utils {
namespace {

std::vector<std::string> urls(const std::string& text)
{
    std::vector<std::string> out;
    find_urls(
        [&](const std::string& s, const std::string& h, const std::string& p, const std::string& path,
            const std::string& q) { out.push_back(s + "|" + h + "|" + p + "|" + path + "|" + q); },
        text.data(), text.size());
    return out;
}

TEST(MimeUrlFinder, Table)
{
    struct {
        std::string text;
        std::vector<std::string> found;
    } cases[] = {
        {"see http://www.example.com/a/b?x=1 now", {"http|www.example.com||a/b|x=1"}},
        {"HTTPS://my-host.example.org:8080/seg.", {"https|my-host.example.org|8080|seg.|"}},
        {"http://host.example?q", {"http|host.example|||"}},
        {"http://host.example/?q=1", {"http|host.example|||q=1"}},
        {"http://host.example/~user", {"http|host.example|||"}},
        {"http://host.example:1234567/", {"http|host.example|12345||"}},
        {"http://a", {"http|a|||"}},
        {"http://a1", {"http|a1|||"}},
        {"http://1a.b", {"http|1a.b|||"}},
        {"http://1.2.3.4/x", {"http|1.2.3.4||x|"}},
        {"http://999.2.3.4", {"http|999.2.3.4|||"}},
        {"http://1", {}},
        {"http://1a", {}},
        {"http://a.1b", {}},
        {"http://1.2.3", {}},
        {"http://1.2.3.4.5", {}},
        {"hhttp://x.example", {"http|x.example|||"}},
        {"http:http://x.example", {"http|x.example|||"}},
        {"http:x then http://ok.example", {"http|ok.example|||"}},
        {"http://a.example//double", {"http|a.example||/double|"}},
        {"http://a.example/p%2Fq%2f", {"http|a.example||p%2Fq%2f|"}},
        {"<http://a.example/x>", {"http|a.example||x|"}},
        {"\"http://a.example/x\"", {"http|a.example||x|"}},
        {"http://a.example/x?y/z", {"http|a.example||x|y"}},
        {"http://a.example/x#frag", {"http|a.example||x|"}},
        {"two http://a.example and https://b.example/", {"http|a.example|||", "https|b.example|||"}},
        // malformed candidates are skipped, later URLs still found
        {"http://a./ then http://good.example/", {"http|a|||", "http|good.example|||"}},
        {"http://a..b http://c.example", {"http|c.example|||"}},
        {"http://a-.b http://c.example", {"http|c.example|||"}},
        {"http://a.example:x http://c.example", {"http|a.example|||", "http|c.example|||"}},
        {"http://a.example/%zz http://c.example", {"http|a.example|||", "http|c.example|||"}},
        {"http:/a http://c.example", {"http|c.example|||"}},
        {"http://", {}},
        {"http://a.example:", {"http|a.example|||"}},
        // a malformed tail does not hide the host
        {"visit http://evil.example.", {"http|evil.example|||"}},
        {"visit http://evil.example.\r\n", {"http|evil.example|||"}},
        {"http://evil.example./x", {"http|evil.example||x|"}},
        {"http://evil.example:/x", {"http|evil.example||x|"}},
        {"http://evil.example/a%2/b", {"http|evil.example||a|"}},
        {"http://evil.example/a?b=%g1", {"http|evil.example||a|b="}},
        {"http://.evil.example", {}},
        // user information: the host is the one after "@"
        {"http://good@bad.example/x", {"http|bad.example||x|"}},
        {"http://user:pw@host.example:81/", {"http|host.example|81||"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(urls(c.text), c.found) << c.text;
}

TEST(MimeUrlFinder, HostileInput)
{
    std::string junk;
    for (int i = 0; i < 20000; ++i)
        junk += "http://a@";
    junk += std::string(1 << 16, '.') + "http://x.example";
    // read as a browser does: user "a", host "http", an empty port, and
    // the rest is the path
    auto found = urls(junk);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].substr(0, 11), "http|http||");
    EXPECT_EQ(urls(std::string(1 << 16, '.') + "http://x.example"), std::vector<std::string>{"http|x.example|||"});
    const char bytes[] = "http://\x80\xff\x00http://y.example";
    std::vector<std::string> out;
    find_urls([&](auto&, auto& h, auto&, auto&, auto&) { out.push_back(h); }, bytes, sizeof(bytes) - 1);
    EXPECT_EQ(out, std::vector<std::string>{"y.example"});
    // a malformed candidate is not scanned again from every later scheme
    std::string many;
    for (int i = 0; i < 50000; ++i)
        many += "http://a.example/";
    EXPECT_TRUE(urls(many + "%zz").size() <= 1u);
}

TEST(MimeUtf8, ValidityAndSanitizing)
{
    EXPECT_TRUE(is_valid_utf8("plain"));
    EXPECT_TRUE(is_valid_utf8("caf\xc3\xa9"));
    EXPECT_FALSE(is_valid_utf8("caf\xe9"));
    EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));
    EXPECT_EQ(sanitize_utf8("caf\xc3\xa9"), "caf\xc3\xa9");
    EXPECT_EQ(sanitize_utf8("\xc3\xa4 caf\xe9"), "?? caf?");
}

TEST(MimeUtf8, MakeExceptionPtr)
{
    EXPECT_EQ(make_exception_ptr(boost::system::error_code(), "x"), nullptr);
    auto ec = qz::make_error_code(qz::EC_INVALID_STATE);
    for (auto [context, text] : {std::pair<std::string, std::string>{"KUV", "KUV: Invalid state"},
                                 {"", "Invalid state"}}) {
        try {
            std::rethrow_exception(make_exception_ptr(ec, context));
        } catch (const cf_exception_t& e) {
            EXPECT_EQ(e.code(), ec);
            EXPECT_EQ(std::string(e.what()), text);
        }
    }
}

} // namespace
} // namespace qd::utils
