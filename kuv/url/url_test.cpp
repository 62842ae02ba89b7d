// Sets of digests compare vectors with memcmp; GCC 12 warns about a bound
// it cannot prove there (a false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif
#include "kuv/url/url.h"

#include <gtest/gtest.h>

#include "kuv/crypto/digest.h"

namespace kuv {
namespace {

// Builds the expected keys from readable text, independently of how url_t feeds its pieces to the
// hash.
digest_t md5(const std::string& s) { return md5_digest(s); }

TEST(KuvUrl, EndToEnd)
{
    auto u = url_t::create("http://COM./a?b=%41&c");
    EXPECT_EQ(u->url().host(), "com");
    EXPECT_EQ(u->url().path(), "/a");
    EXPECT_EQ(u->domain_levels(), 1u);
    // The host was lower-cased and lost its final full stop, and it joins the path with nothing in
    // between.
    EXPECT_EQ(u->hash(1, 2), md5("com/a"));
    // Compares addresses, not digests, which proves that both calls reach the same cache entry.
    EXPECT_EQ(&u->hash(1, 5), &u->hash(1, 2)); // reduced to the path length, one entry
    EXPECT_EQ(u->hash(0, 1), md5("/"));
    // The escape %41 is hashed as A, and c gets no equals sign because it has no value.
    EXPECT_EQ(u->param_hashes(), (std::set<digest_t>{md5("b=A"), md5("c")}));
    EXPECT_TRUE(u->ips().empty());
}

TEST(KuvUrl, DomainKeys)
{
    // Level and plen may exceed what the URL has. In "a..b" the empty label counts, so level 2
    // gives ".b"; the path of "a%2Fb" is measured after decoding, 4 bytes; and a dotted address is
    // split like a name.
    const struct {
        std::string url;
        uint32_t levels, level, plen;
        std::string key;
    } cases[] = {
        {"/a", 0, 0, 0, ""},
        {"/a", 0, 3, 2, "/a"},
        {"http://host", 1, 1, 0, "host"},
        {"http://a.b.c/x", 3, 2, 0, "b.c"},
        {"http://a.b.c/x", 3, 3, 0, "a.b.c"},
        {"http://a.b.c/x", 3, 5, 0, "a.b.c"},
        {"http://a.b.c/x", 3, 1, 9, "c/x"},
        {"http://a..b", 3, 2, 0, ".b"},
        {"http://h/", 1, 1, 1, "h/"},
        {"http://h/a%2Fb", 1, 1, 4, "h/a/b"},
        {"http://10.0.0.1/", 4, 2, 0, "0.1"},
    };
    for (const auto& c : cases) {
        auto u = url_t::create(c.url);
        EXPECT_EQ(u->domain_levels(), c.levels) << c.url;
        EXPECT_EQ(u->hash(c.level, c.plen), md5(c.key)) << c.url << " " << c.level << "/" << c.plen;
        EXPECT_TRUE(u->ips().empty());
    }
    // A leading full stop, possible only through the components constructor, is no separator.
    auto u = url_t::create("http", "", "", ".b", "", {}, "", 0);
    EXPECT_EQ(u->domain_levels(), 2u);
    // Two levels are counted, but the scan finds no separator, so both give the whole host.
    EXPECT_EQ(u->hash(1, 0), md5(".b"));
    EXPECT_EQ(u->hash(2, 0), md5(".b"));
}

TEST(KuvUrl, AddressKeys)
{
    auto u = url_t::create("http://h/ab");
    auto a = ip_t::from_string("192.0.2.1");
    auto b = ip_t::from_string("192.0.2.1");
    // The explicit length of 6 is needed because the address contains a zero byte, which would end
    // a C string.
    EXPECT_EQ(u->ip_hash(a, 2), md5(std::string("\xC0\x00\x02\x01/a", 6)));
    EXPECT_EQ(u->ip_hash(a, 10), md5(std::string("\xC0\x00\x02\x01/ab", 7)));
    EXPECT_NE(&u->ip_hash(a, 0), &u->ip_hash(b, 0)); // keyed by object
    EXPECT_EQ(u->ip_hash(a, 0), u->ip_hash(b, 0));
}

TEST(KuvUrl, ParameterKeys)
{
    // The row "h?=" has an empty key and an empty value, so its digest is that of no bytes.
    // Repeated parameters give a single digest.
    const struct {
        std::string url;
        std::set<digest_t> keys;
    } cases[] = {
        {"h?q", {md5("q")}}, {"h?q=1", {md5("q=1")}},     {"h?=x", {md5("=x")}},
        {"h?=", {md5("")}},  {"h?a=1&a=1", {md5("a=1")}}, {"h", {}},
    };
    for (const auto& c : cases) {
        auto u = url_t::create(c.url);
        EXPECT_EQ(u->param_hashes(), c.keys) << c.url;
        EXPECT_EQ(u->param_hashes(), c.keys) << c.url; // rebuilt alike
    }
}

TEST(KuvUrl, ResetAndSerials)
{
    auto u = url_t::create("http://a.b/c");
    // A copy, since reset destroys the entry that a reference would point to.
    const digest_t before = u->hash(2, 2);
    const std::string text = u->url().text();
    u->reset();
    EXPECT_EQ(u->hash(2, 2), before);
    EXPECT_EQ(u->url().text(), text);
    EXPECT_NE(url_t::create("x")->serial(), u->serial());
}

} // namespace
} // namespace kuv
