// The section indexes over files made by the test database writer, whose
// lookup keys are MD5s of the plain key texts written in the descriptions.
#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>

#include "kuv/format/content.h"
#include "kuv/format/file_snapshot.h"
#include "kuv/format/index_extra.h"
#include "kuv/format/index_ip.h"
#include "kuv/format/index_mask.h"
#include "kuv/format/index_str.h"
#include "kuv/format/index_url.h"
#include "kuv/format/zlib.h"
#include "kuv/testing/db_writer.h"
#include "kuv/url/ip.h"
#include "kuv/url/url.h"

namespace kuv::index {
namespace {

// Builds a host of 507 characters. The database key and the URL looked up both come from here, so
// the two texts cannot drift apart.
std::string long_host()
{
    std::string h = "a";
    for (int i = 1; i < 254; ++i)
        h += ".a";
    return h; // 254 labels
}

// Writes the databases at the first call and shares them among the tests. Each entry maps section
// type numbers to contents; "raw" gives the section's bytes in hex, which is how malformed
// sections are made, and a "label" names a record so that a test can ask for its id. The map is
// searched with operator[], so a file name missing from the list adds a default entry instead of
// failing at that point.
std::map<std::string, test::db_file_t>& files()
{
    static auto f = test::write_dbs(R"([
    {"file": "str.kuv", "sections": {"1": {"strings": [{"text": "Bad", "label": "bad"}, "", "\u00e9vil", {"text": "ad", "label": "ad"}]}}},
    {"file": "str_nul.kuv", "sections": {"1": {"raw": "00"}}},
    {"file": "str_bad.kuv", "sections": {"1": {"raw": "6162"}}},
    {"file": "ip.kuv", "sections": {
       "2": {"ipv4": [{"addr": "192.0.2.7", "label": "b"}, {"addr": "10.0.0.1", "label": "a"}, {"addr": "200.1.1.1"}]},
       "3": {"ipv6": [{"addr": "2001:db8::1", "label": "v6"}, {"addr": "::1"}, {"addr": "fe80::2"}]}}},
    {"file": "ip4_bad.kuv", "sections": {"2": {"raw": "0102030405"}}},
    {"file": "ip6_bad.kuv", "sections": {"3": {"raw": "00"}}},
    {"file": "net.kuv", "sections": {"6": {"nets": [{"net": "10.1.0.0", "prefix": 16, "label": "B"}, {"net": "10.0.0.0", "prefix": 8, "label": "A"}]}}},
    {"file": "net0.kuv", "sections": {"6": {"nets": [{"net": "192.0.2.0", "prefix": 0, "label": "N"}]}}},
    {"file": "net24.kuv", "sections": {"6": {"nets": [{"net": "192.0.2.0", "prefix": 24, "label": "N"}]}}},
    {"file": "net_bad.kuv", "sections": {"6": {"raw": "0a000000"}}},
    {"file": "net6.kuv", "sections": {"7": {"groups": [
       {"prefix": 32, "nets": [{"addr": "2001:db8::", "label": "g32"}, {"addr": "2001:db9::"}]},
       {"prefix": 48, "nets": [{"addr": "2001:db8:1::", "label": "g48"}, {"addr": "2001:dead:beef::", "label": "beef"}]},
       {"prefix": 200, "nets": [{"addr": "::5", "label": "all"}]},
       {"prefix": 0, "nets": []}]}}},
    {"file": "net6_short.kuv", "sections": {"7": {"raw": "0120000000"}}},
    {"file": "net6_count.kuv", "sections": {"7": {"raw": "012000000002000102030405060708090a0b0c0d0e0f"}}},
    {"file": "url4.kuv", "sections": {"4": {"urls": [
       {"key": "b.c", "level": 2, "plen": 0, "label": "bc"},
       {"key": "bc", "level": 2, "plen": 0},
       {"key": "z", "level": 1, "plen": 0, "label": "z"},
       {"key": "y.z/a", "level": 2, "plen": 2, "label": "yz_a"},
       {"key": "/q", "level": 0, "plen": 2, "label": "L0"},
       {"ip": "192.0.2.1", "path": "/a", "label": "ip4"},
       {"ip": "2001:db8::1", "path": "", "label": "ip6"},
       {"key": ")" + long_host() + R"(", "level": 254, "plen": 0, "label": "long"}]}}},
    {"file": "url4_level1.kuv", "sections": {"4": {"urls": [{"key": "/a", "level": 1, "plen": 2}]}}},
    {"file": "url4_split.kuv", "sections": {"4": {"keep_order": true, "urls": [
       {"key": "x.y", "level": 2, "plen": 0, "label": "A"},
       {"key": "w.x.y", "level": 3, "plen": 0, "label": "B"},
       {"key": "b.c", "level": 2, "plen": 0, "label": "C"}]}}},
    {"file": "url4_bad.kuv", "sections": {"4": {"raw": "0000000000000000000000000000000000000000"}}},
    {"file": "url5.kuv", "sections": {"5": {"urls": [
       {"key": "com/a", "level": 1, "plen": 2, "groups": [["p1", "p2"], ["p3"]], "label": "G"},
       {"key": "org", "level": 1, "plen": 0, "groups": [[]], "label": "E"},
       {"key": "net", "level": 1, "plen": 0, "groups": [], "label": "N"},
       {"key": "info", "level": 1, "plen": 0, "groups": [["zz"]]},
       {"key": "x.info", "level": 2, "plen": 0, "groups": [[]], "label": "X"}]}}},
    {"file": "url5_nogroups.kuv", "sections": {"5": {"urls": [{"key": "org", "level": 1, "plen": 0, "groups": []}]}}},
    {"file": "url5_offset.kuv", "sections": {"5": {"urls": [{"key": "org", "level": 1, "plen": 0, "groups": [[]], "group_offset": 1}]}}},
    {"file": "url5_count.kuv", "sections": {"5": {"urls": [{"key": "org", "level": 1, "plen": 0, "groups": [["a"]], "group_count": 2}]}}},
    {"file": "url5_digests.kuv", "sections": {"0": {"raw": "02"}, "5": {"urls": [{"key": "org", "level": 1, "plen": 0, "group_offset": 0, "group_count": 1}]}}},
    {"file": "extra.kuv", "sections": {"1": {"strings": [{"text": "one", "label": "one"}, {"text": "two", "label": "two"}]},
       "8": {"extra": [{"record": "one", "json": {"legal": "http://first"}},
                       {"record": "two", "text": "ignored", "length": 0},
                       {"record": "one", "json": {"legal": "http://second"}}]}}},
    {"file": "extra_k0.kuv", "sections": {"8": {"raw": "00000000"}}},
    {"file": "extra_empty.kuv", "sections": {"8": {"raw": ""}}},
    {"file": "extra_short.kuv", "sections": {"8": {"raw": "000000010000000000000000"}}},
    {"file": "extra_offset.kuv", "sections": {"8": {"extra": [{"record": 9, "text": "x", "offset": 1000}]}}},
    {"file": "extra_length.kuv", "sections": {"8": {"extra": [{"record": 9, "text": "x", "length": 1000}]}}},
    {"file": "extra_final.kuv", "sections": {"8": {"extra": [{"record": 9, "text": "x", "final_block": true}]}}}
  ])");
    return f;
}

// Holds one opened database with the ids of its labelled records. The indexes keep pointers into
// the file's memory, so a loaded_t must stay in scope as long as an index loaded from it is used.
// Reading ids with an unknown label yields 0, the same value as "not found", so labels must be
// spelled as in files().
struct loaded_t {
    explicit loaded_t(const std::string& name) : file(files()[name].path), content(file), ids(files()[name].records) {}
    // Declared before content because members are initialised in this order and content is built
    // from file.
    io::file_snapshot_t file;
    content_t content;
    std::map<std::string, uint32_t> ids;
};

// Loads one index and returns the text of the system_error it throws, or an empty string when
// loading succeeds. Exceptions of other types pass through to the test. The type argument is used
// for url_t alone, whose load takes a section type; if constexpr is needed because the
// two-argument call would not compile for the other indexes.
template <typename Index>
std::string load_error(const std::string& name, int type = 0)
{
    // Opened outside the try block, so that a failure to open the file is not mistaken for an
    // index error.
    loaded_t f(name);
    Index index;
    try {
        if constexpr (std::is_same_v<Index, url_t>)
            index.load(f.content, type);
        else
            index.load(f.content);
    } catch (const boost::system::system_error& e) {
        return e.what();
    }
    return "";
}

TEST(KuvIndex, LoadErrors)
{
    // The bytes 61 62 do not end in NUL.
    EXPECT_EQ(load_error<str_t>("str_bad.kuv"), "KuvFileStrIndex: file corrupted");
    // Five bytes leave a remainder of 1 when divided into 4-byte entries; the next two files
    // likewise hold 1 byte for entries of 16 and 4 bytes for records of 5.
    EXPECT_EQ(load_error<ipv4_t>("ip4_bad.kuv"), "KuvFileIPv4Index: file corrupted");
    EXPECT_EQ(load_error<ipv6_t>("ip6_bad.kuv"), "KuvFileIPv6Index: file corrupted");
    EXPECT_EQ(load_error<ipv4_mask_t>("net_bad.kuv"), "KuvFileIPv4MaskIndex: file corrupted");
    // After the group count only four bytes are left, one fewer than a prefix and a digest count
    // take. The next file has a whole group header that claims 2 digests, 32 bytes, with 16
    // present.
    EXPECT_EQ(load_error<ipv6_mask_t>("net6_short.kuv"), "KuvFileIPv6MaskIndex: file corrupted");
    EXPECT_EQ(load_error<ipv6_mask_t>("net6_count.kuv"), "KuvFileIPv6MaskIndex: file corrupted");
    EXPECT_EQ(load_error<url_t>("url4_bad.kuv", 4), "KuvFileURLIndex: file corrupted");
    // In turn: records of type 5 with no group data to refer to; an offset of 1 where the only
    // group is the single byte at 0; a count of 2 where one group follows; and a group that claims
    // two digests, 33 bytes in all, in a section of one byte.
    for (const char* f : {"url5_nogroups.kuv", "url5_offset.kuv", "url5_count.kuv", "url5_digests.kuv"})
        EXPECT_EQ(load_error<url_t>(f, 5), "KuvFileURLIndex: file corrupted") << f;
    // In turn: no room for the count; one entry claimed with 8 of its 12 bytes present; an offset
    // beyond the section; and a length that runs past its end.
    for (const char* f : {"extra_empty.kuv", "extra_short.kuv", "extra_offset.kuv", "extra_length.kuv"})
        EXPECT_EQ(load_error<extra_t>(f), "KuvFileExtraIndex: file corrupted") << f;
    // A blob closed by a final block fails in the decoder and not in the size checks, so it throws
    // the zlib exception, which load_error does not catch. Status 1 is the value of zlib's
    // Z_STREAM_END.
    loaded_t final_block("extra_final.kuv");
    extra_t extra;
    try {
        extra.load(final_block.content);
        ADD_FAILURE();
    } catch (const trq::utils::zlib::exception_t& e) {
        EXPECT_EQ(e.status(), 1);
    }
}

// A missing section is no error, unlike a malformed one: load returns early and each lookup
// reports nothing found. For type 5 this return comes before the parameter groups are asked for,
// so their absence does not matter here either.
TEST(KuvIndex, AbsentSectionsGiveEmptyIndexes)
{
    loaded_t f("ip.kuv"); // strings, URLs, networks and extra data absent
    str_t s;
    s.load(f.content);
    EXPECT_EQ(s.size(), 0u);
    EXPECT_EQ(s.lookup("anything"), 0u);
    url_t u;
    u.load(f.content, 5);
    EXPECT_EQ(u.size(), 0u);
    EXPECT_EQ(u.lookup(kuv::url_t::create("http://a")), 0u);
    EXPECT_EQ(u.lookup(nullptr), 0u);
    extra_t e;
    e.load(f.content);
    EXPECT_EQ(e.size(), 0u);
    ipv6_mask_t m;
    m.load(f.content);
    EXPECT_EQ(m.size(), 0u);
    const unsigned char a[16] = {};
    EXPECT_EQ(m.lookup(a), 0u);
}

TEST(KuvIndex, Strings)
{
    loaded_t f("str.kuv");
    str_t s;
    s.load(f.content);
    // The empty string in second place is counted, though it can never match.
    EXPECT_EQ(s.size(), 4u);
    // The string without a label is found from its neighbour: it takes 5 bytes in UTF-8 and a NUL,
    // so it starts 6 bytes before "ad".
    const struct {
        std::string text;
        uint32_t id;
    } cases[] = {
        {"http://x/BAD", f.ids["bad"]},
        {"xxadbad", f.ids["bad"]}, // file order decides, not text order
        {"xxAD", f.ids["ad"]},
        {"\xC3\x89VIL", 0}, // bytes beyond ASCII match only themselves
        {"\xC3\xA9vil", f.ids["ad"] - 6},
        {"", 0},
        {"zzz", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(s.lookup(c.text), c.id) << c.text;

    // Loading again replaces the former strings. A section of one NUL byte holds one empty string.
    loaded_t nul("str_nul.kuv");
    s.load(nul.content);
    EXPECT_EQ(s.size(), 1u);
    EXPECT_EQ(s.lookup("x"), 0u);
}

TEST(KuvIndex, Addresses)
{
    loaded_t f("ip.kuv");
    ipv4_t v4;
    v4.load(f.content);
    EXPECT_EQ(v4.size(), 3u);
    // The misses cover the ends of the search: low stops at entry 0, which differs; high stops at
    // 3, one past the last entry, which must not be read; miss lies just above a stored address.
    const unsigned char a[] = {10, 0, 0, 1}, b[] = {192, 0, 2, 7}, miss[] = {192, 0, 2, 8}, low[] = {1, 0, 0, 0},
                        high[] = {255, 0, 0, 0};
    EXPECT_EQ(v4.lookup(a), f.ids["a"]);
    EXPECT_EQ(v4.lookup(b), f.ids["b"]);
    EXPECT_EQ(v4.lookup(miss), 0u);
    EXPECT_EQ(v4.lookup(low), 0u);
    EXPECT_EQ(v4.lookup(high), 0u);

    ipv6_t v6;
    v6.load(f.content);
    EXPECT_EQ(v6.size(), 3u);
    EXPECT_EQ(v6.lookup(ip_t::from_string("2001:db8::1")->md5()), f.ids["v6"]);
    EXPECT_EQ(v6.lookup(ip_t::from_string("2001:db8::2")->md5()), 0u);
    std::vector<unsigned char> short_digest = ip_t::from_string("2001:db8::1")->md5();
    short_digest.pop_back();
    EXPECT_EQ(v6.lookup(short_digest), 0u);
}

TEST(KuvIndex, Ipv4Networks)
{
    loaded_t f("net.kuv");
    ipv4_mask_t m;
    m.load(f.content);
    EXPECT_EQ(m.size(), 2u);
    const struct {
        unsigned char a[4];
        uint32_t id;
    } cases[] = {
        {{10, 0, 0, 0}, f.ids["A"]}, {{10, 0, 5, 5}, f.ids["A"]}, {{10, 1, 2, 3}, f.ids["B"]},
        {{10, 1, 0, 0}, f.ids["B"]}, {{10, 2, 0, 0}, 0},          {{10, 200, 0, 1}, 0},
        {{9, 255, 255, 255}, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(m.lookup(c.a), c.id) << int(c.a[1]);

    const unsigned char exact[] = {192, 0, 2, 0}, inside[] = {192, 0, 2, 255};
    loaded_t zero("net0.kuv"), wide("net24.kuv");
    m.load(zero.content);
    EXPECT_EQ(m.lookup(exact), zero.ids["N"]);
    EXPECT_EQ(m.lookup(inside), 0u);
    m.load(wide.content);
    EXPECT_EQ(m.lookup(exact), wide.ids["N"]);
    EXPECT_EQ(m.lookup(inside), wide.ids["N"]);
}

TEST(KuvIndex, Ipv6Networks)
{
    loaded_t f("net6.kuv");
    ipv6_mask_t m;
    m.load(f.content);
    // The groups hold 2, 2, 1 and 0 networks. The empty one has prefix 0 and is passed over in
    // lookups.
    EXPECT_EQ(m.size(), 5u);
    // Returns the bytes by value, so they outlive the address object made inside and last until
    // the lookup that uses them is done.
    auto bytes = [](const char* text) { return ip_t::from_string(text)->bytes(); };
    EXPECT_EQ(m.lookup(bytes("2001:db8:1::5").data()), f.ids["g32"]); // in both; the first group wins
    EXPECT_EQ(m.lookup(bytes("2001:db8:ffff::").data()), f.ids["g32"]);
    // Masked to 48 bits this becomes 2001:dead:beef::, which is stored; the next address differs
    // within those 48 bits and so misses.
    EXPECT_EQ(m.lookup(bytes("2001:dead:beef:1::").data()), f.ids["beef"]);
    EXPECT_EQ(m.lookup(bytes("2001:dead:bee0::").data()), 0u);
    EXPECT_EQ(m.lookup(bytes("::5").data()), f.ids["all"]); // prefix 200 compares all bits
    EXPECT_EQ(m.lookup(bytes("::6").data()), 0u);
}

TEST(KuvIndex, UrlKeys)
{
    loaded_t f("url4.kuv");
    url_t index;
    index.load(f.content, 4);
    EXPECT_EQ(index.size(), 8u);
    // Captures index by reference, so the same lambda serves the other files loaded into it
    // further down.
    auto lookup = [&](const std::string& text) { return index.lookup(kuv::url_t::create(text)); };
    // The host has three labels, and level 2 hashes the last two, b.c.
    EXPECT_EQ(lookup("http://a.b.c/x"), f.ids["bc"]);
    EXPECT_EQ(lookup("http://bc"), 0u);             // level 2 is above its one label
    EXPECT_EQ(lookup("http://y.z/ab"), f.ids["z"]); // fewest labels first
    EXPECT_EQ(lookup("/q/b"), f.ids["L0"]);
    EXPECT_EQ(lookup("http://x.y/q"), f.ids["L0"]); // level 0 holds path prefixes alone
    EXPECT_EQ(lookup("http://" + long_host()), f.ids["long"]);
    EXPECT_EQ(lookup("http://192.0.2.1/a"), 0u); // no address in the URL's set

    // Address records are reached only through the URL's set of addresses, so the test fills it by
    // hand. The record's path /a has length 2 and matches as a prefix of /ab.
    auto with_ip = kuv::url_t::create("http://h/ab");
    with_ip->ips().insert(ip_t::from_string("192.0.2.1"));
    EXPECT_EQ(index.lookup(with_ip), f.ids["ip4"]);
    auto with_ip6 = kuv::url_t::create("http://h");
    with_ip6->ips().insert(ip_t::from_string("2001:db8::1"));
    EXPECT_EQ(index.lookup(with_ip6), f.ids["ip6"]);

    loaded_t level1("url4_level1.kuv");
    index.load(level1.content, 4);
    EXPECT_EQ(lookup("/a/b"), 0u); // an empty host is looked up at level 0 only

    // The kept order gives three runs, for levels 2, 3 and 2, all with path length 0. The last
    // takes the place of the first, so of the level 2 records only b.c can be found.
    loaded_t split("url4_split.kuv");
    index.load(split.content, 4);
    EXPECT_EQ(lookup("http://a.b.c"), split.ids["C"]);
    EXPECT_EQ(lookup("http://x.y"), 0u); // its run was replaced by the later one
    EXPECT_EQ(lookup("http://w.x.y"), split.ids["B"]);
}

TEST(KuvIndex, UrlKeysWithParameters)
{
    loaded_t f("url5.kuv");
    url_t index;
    index.load(f.content, 5);
    EXPECT_EQ(index.size(), 5u);
    // The record for com/a needs p1 and p2 together, or p3 alone; the extra p4 does no harm. The
    // record for org has one empty group, which any URL satisfies, while the one for net has no
    // group at all and so never matches.
    const struct {
        std::string url;
        uint32_t id;
    } cases[] = {
        {"http://x.com/a?p1&p2&p4", f.ids["G"]},
        {"http://x.com/a?p1", 0},
        {"http://x.com/a?p3", f.ids["G"]},
        {"http://x.com/a", 0},
        {"http://org", f.ids["E"]},
        {"http://www.org/?z=1", f.ids["E"]},
        {"http://net?a", 0},
        // The level-1 record fails its parameters; the level-2 one is tried next.
        {"http://x.info", f.ids["X"]},
    };
    for (const auto& c : cases)
        EXPECT_EQ(index.lookup(kuv::url_t::create(c.url)), c.id) << c.url;
}

TEST(KuvIndex, ExtraData)
{
    loaded_t f("extra.kuv");
    extra_t e;
    e.load(f.content);
    // Of three entries one is left: the second "one" replaces the first, and the zero length of
    // "two" stores nothing.
    EXPECT_EQ(e.size(), 1u);
    // Points into the index's map, so it must not be used once e is loaded again below.
    const auto* one = e.lookup(f.ids["one"]);
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(std::string(one->begin(), one->end()), R"({"legal": "http://second"})");
    EXPECT_EQ(e.lookup(f.ids["two"]), nullptr);
    EXPECT_EQ(e.lookup(0), nullptr);
    loaded_t k0("extra_k0.kuv");
    e.load(k0.content);
    EXPECT_EQ(e.size(), 0u);
}

} // namespace
} // namespace kuv::index
