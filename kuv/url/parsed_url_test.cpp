#include "kuv/url/parsed_url.h"

#include <gtest/gtest.h>

namespace kuv {
namespace {

std::string params_of(const parsed_url_t& u)
{
    std::string out;
    for (const auto& [k, v] : u.params())
        out += "(" + k + "," + v + ")";
    return out;
}

TEST(KuvParsedUrl, Components)
{
    const struct {
        std::string in;
        std::string scheme, user, password, host;
        uint16_t port;
        std::string path, params, fragment, text;
    } cases[] = {
        {"", "", "", "", "", 0, "", "", "", ""},
        {"http://", "http", "", "", "", 0, "", "", "", "http://"},
        {"HTTP://Host:80/", "HTTP", "", "", "host", 80, "/", "", "", "HTTP://host"},
        {"https://host:80/", "https", "", "", "host", 80, "/", "", "", "https://host:80"},
        {"http://host:443/", "http", "", "", "host", 443, "/", "", "", "http://host:443"},
        {"https://host:443/x", "https", "", "", "host", 443, "/x", "", "", "https://host/x"},
        {"http://h:8080", "http", "", "", "h", 8080, "", "", "", "http://h:8080"},
        {"http://h:abc", "http", "", "", "h", 0, "", "", "", "http://h"},
        {"http://h:", "http", "", "", "h", 0, "", "", "", "http://h"},
        {"http://h:12ab", "http", "", "", "h", 12, "", "", "", "http://h:12"},
        {"http://h:-1", "http", "", "", "h", 65535, "", "", "", "http://h:65535"},
        {"http://h:65616", "http", "", "", "h", 80, "", "", "", "http://h"},
        {"http://h:99999999999999999999", "http", "", "", "h", 65535, "", "", "", "http://h:65535"},
        {"http://h:-99999999999999999999", "http", "", "", "h", 0, "", "", "", "http://h"},
        {"host/a", "", "", "", "host", 0, "/a", "", "", "host/a"},
        {"/a/b", "", "", "", "", 0, "/a/b", "", "", "/a/b"},
        {"//host/a", "", "", "", "", 0, "//host/a", "", "", "//host/a"},
        {"?x=1", "", "", "", "", 0, "", "(x,1)", "", "?x=1"},
        {"a/b://c", "a/b", "", "", "c", 0, "", "", "", "a/b://c"},
        {"http://host/p?a=1?b=2#x#y", "http", "", "", "host", 0, "/p?a=1", "(b,2#x)", "y", "http://host/p?a=1?b=2#x#y"},
        // An '@' after the authority separates nothing.
        {"http://host/a@b/c", "http", "", "", "host", 0, "/a@b/c", "", "", "http://host/a@b/c"},
        {"http://bad.example/x@good.example/", "http", "", "", "bad.example", 0, "/x@good.example/", "", "",
         "http://bad.example/x@good.example/"},
        {"http://bad.example?x@good.example", "http", "", "", "bad.example", 0, "", "(x@good.example,)", "",
         "http://bad.example?x@good.example"},
        {"http://u:p:q@host", "http", "u:p", "q", "host", 0, "", "", "", "http://u:p:q@host"},
        {"http://@host", "http", "", "", "host", 0, "", "", "", "http://host"},
        {"http://u%40x:p%3A@host", "http", "u@x", "p:", "host", 0, "", "", "", "http://u@x:p:@host"},
        {"[::1]:8080", "", "", "", "[::1]", 8080, "", "", "", "[::1]:8080"},
        {"[::1]", "", "", "", "[:", 1, "", "", "", "[::1"},
        {"http://..Host..", "http", "", "", "host", 0, "", "", "", "http://host"},
        {"http://...", "http", "", "", "", 0, "", "", "", "http://"},
        {"http://a..b", "http", "", "", "a..b", 0, "", "", "", "http://a..b"},
        {"http://%4A", "http", "", "", "%4a", 0, "", "", "", "http://%4a"},
        {"http://www.xn--ab-cja.COM", "http", "", "", "www.ab\xC3\xA9.com", 0, "", "", "", "http://www.ab\xC3\xA9.com"},
        {"http://XN--ab-cja", "http", "", "", "xn--ab-cja", 0, "", "", "", "http://xn--ab-cja"},
        {"h/a+b", "", "", "", "h", 0, "/a+b", "", "", "h/a+b"},
        {"h/a+b%21", "", "", "", "h", 0, "/a b!", "", "", "h/a b!"},
        {"h/a%2Fb", "", "", "", "h", 0, "/a/b", "", "", "h/a/b"},
        {"h/%zz+", "", "", "", "h", 0, "/%zz+", "", "", "h/%zz+"},
        {"h?a=1&&b=&=c&d", "", "", "", "h", 0, "", "(a,1)(,)(b,)(,c)(d,)", "", "h?a=1&&b&=c&d"},
        {"h?a=b=c", "", "", "", "h", 0, "", "(a,b=c)", "", "h?a=b=c"},
        {"h?q=a+b", "", "", "", "h", 0, "", "(q,a+b)", "", "h?q=a+b"},
        {"h?q=a+b%20c", "", "", "", "h", 0, "", "(q,a b c)", "", "h?q=a b c"},
        {"h?", "", "", "", "h", 0, "", "", "", "h"},
        {"h?=", "", "", "", "h", 0, "", "(,)", "", "h?"},
        {"h?a&", "", "", "", "h", 0, "", "(a,)(,)", "", "h?a&"},
        {"h/?a", "", "", "", "h", 0, "/", "(a,)", "", "h/?a"},
        {"h/#f", "", "", "", "h", 0, "/", "", "f", "h/#f"},
        {"h/#%41", "", "", "", "h", 0, "/", "", "A", "h/#A"},
    };
    for (const auto& c : cases) {
        parsed_url_t u(c.in);
        EXPECT_EQ(u.scheme(), c.scheme) << c.in;
        EXPECT_EQ(u.user(), c.user) << c.in;
        EXPECT_EQ(u.password(), c.password) << c.in;
        EXPECT_EQ(u.host(), c.host) << c.in;
        EXPECT_EQ(u.port(), c.port) << c.in;
        EXPECT_EQ(u.path(), c.path) << c.in;
        EXPECT_EQ(params_of(u), c.params) << c.in;
        EXPECT_EQ(u.fragment(), c.fragment) << c.in;
        EXPECT_EQ(u.text(), c.text) << c.in;
    }
}

TEST(KuvParsedUrl, OtherTexts)
{
    parsed_url_t u("http://us er:p@www.xn--ab-cja.com:8080/a%20b/?k%3D=v%26w&x#fr ag");
    EXPECT_EQ(u.host(), "www.ab\xC3\xA9.com");
    EXPECT_EQ(u.query_text(), "k==v&w&x");
    EXPECT_EQ(u.encoded_query(), "k%3D=v%26w&x");
    EXPECT_EQ(u.full_text(), "http://us er:p@www.ab\xC3\xA9.com:8080/a b/?k==v&w&x#fr ag");
    EXPECT_EQ(u.encoded_text(), "http://us%20er:p@www.xn--ab-cja.com:8080/a%20b/?k%3D=v%26w&x#fr%20ag");
    EXPECT_EQ(parsed_url_t("http://h").full_text(), "http://h:0");
    EXPECT_EQ(parsed_url_t("http://h/").encoded_text(), "http://h/");
    u.clear_cache();
    EXPECT_EQ(u.query_text(), "k==v&w&x");
}

TEST(KuvParsedUrl, ComponentsConstructor)
{
    parsed_url_t u("http", "", "", "Ex.xn--AB-cja.", "a", {{"q", ""}}, "", 0);
    EXPECT_EQ(u.host(), "ex.xn--ab-cja.");
    EXPECT_EQ(u.path(), "/a");
    EXPECT_EQ(u.text(), "http://ex.xn--ab-cja./a?q");
    EXPECT_TRUE(is_default_port("HTTPS", 443));
    EXPECT_FALSE(is_default_port("ftp", 21));
    EXPECT_TRUE(is_default_port("ftp", 0));
}

} // namespace
} // namespace kuv
