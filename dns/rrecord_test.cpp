/*
 * Checks records against wire bytes written out by hand. record_wire frames RDATA as a full
 * record, and the local decode and encode helpers run one record through the code under test, so a
 * round trip can be compared byte for byte. The table tests loop over labelled cases, and the
 * label names the case that failed. The last tests cover what a round trip cannot show: the TTL
 * check on encoding, name compression measured by encoded size, and filtered walks over a list.
 */
#include "dns/rrecord.h"

#include <gtest/gtest.h>

namespace qz::dns {
namespace {

// The RDATA length is taken from rdata and so is always true. A record with a wrong length is made
// by cutting the result, as MalformedTable does.
std::vector<uint8_t> record_wire(uint16_t type, uint16_t rclass, uint32_t ttl, std::vector<uint8_t> rdata)
{
    // The owner name in wire form: a label of length 1, then the empty root label, which decodes
    // to "x.".
    std::vector<uint8_t> w{1, 'x', 0};
    for (uint16_t v : {type, rclass}) {
        w.push_back(v >> 8);
        w.push_back(v & 0xff);
    }
    // Highest byte first: shifts of 24, 16, 8 and 0 turn 0x80000000 into 0x80, 0, 0, 0.
    for (int s = 24; s >= 0; s -= 8)
        w.push_back((ttl >> s) & 0xff);
    w.push_back(rdata.size() >> 8);
    w.push_back(rdata.size() & 0xff);
    w.insert(w.end(), rdata.begin(), rdata.end());
    return w;
}

rrecord_t decode(const std::vector<uint8_t>& wire)
{
    decoder_t d(wire);
    rrecord_t r;
    r.decode(d);
    // The record must use up the whole input, including RDATA bytes that its type leaves unread.
    EXPECT_EQ(d.remaining(), 0u);
    return r;
}

std::vector<uint8_t> encode(const rrecord_t& r, dname_cache_t* cache = nullptr)
{
    std::vector<uint8_t> buf(1024, 0);
    encoder_t e(buf, 0, buf.size());
    r.encode(e, cache);
    // Encoding starts at offset 0, so the final offset is the record's size and the unused zeros
    // are cut off.
    buf.resize(e.offset());
    return buf;
}

TEST(DnsRrdata, FactoryPicksByClassAndType)
{
    EXPECT_TRUE(std::dynamic_pointer_cast<a_rrdata_t>(rrdata_t::make(rclass_t::IN, rtype_t::A)));
    EXPECT_TRUE(std::dynamic_pointer_cast<unknown_rrdata_t>(rrdata_t::make(rclass_t::CH, rtype_t::A)));
    // SPF has a name in rtype_t but no entry in the factory's table, so it counts as unknown.
    EXPECT_TRUE(std::dynamic_pointer_cast<unknown_rrdata_t>(rrdata_t::make(rclass_t::IN, rtype_t::SPF)));
    EXPECT_TRUE(std::dynamic_pointer_cast<dnssec::dnskey_rrdata_t>(rrdata_t::make(rclass_t::IN, rtype_t::DNSKEY)));
    EXPECT_TRUE(std::dynamic_pointer_cast<dname_rrdata_t>(rrdata_t::make(rclass_t::IN, rtype_t::DNAME)));
}

// Decoding then encoding gives back the same bytes, for every data class.
TEST(DnsRrecord, RoundTripTable)
{
    struct case_t {
        const char* label;
        uint16_t type;
        std::vector<uint8_t> rdata;
    };
    const case_t cases[] = {
        {"A", 1, {127, 0, 0, 2}},
        {"AAAA", 28, {0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {"NS", 2, {2, 'n', 's', 0}},
        {"CNAME", 5, {1, 'y', 0}},
        {"PTR", 12, {1, 'p', 0}},
        {"DNAME", 39, {1, 'c', 0}},
        {"MX", 15, {0, 10, 2, 'm', 'x', 0}},
        {"SOA", 6, {1, 'm', 0, 1, 'r', 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 5}},
        {"TXT", 16, {2, 'h', 'i', 0}},
        {"SRV", 33, {0, 1, 0, 2, 0, 53, 1, 't', 0}},
        {"DS", 43, {0x12, 0x34, 8, 1, 0xaa, 0xbb}},
        {"RRSIG", 46, {0, 1, 8, 2, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 9, 1, 's', 0, 0xcc}},
        {"DNSKEY", 48, {1, 1, 3, 8, 0xde, 0xad}},
        {"SPF unknown", 99, {5, 'v', '=', 's', 'p', 'f'}},
        {"empty TXT", 16, {}},
    };
    for (const auto& c : cases) {
        // This TTL is the largest that decode accepts, so each case also tests that limit.
        const auto wire = record_wire(c.type, 1, 2147483647, c.rdata);
        rrecord_t r;
        ASSERT_NO_THROW(r = decode(wire)) << c.label;
        EXPECT_EQ(r.name, "x.");
        EXPECT_EQ(r.ttl, 2147483647);
        ASSERT_TRUE(r.data) << c.label;
        // No cache is passed, so names are written in full, as they are in the table.
        EXPECT_EQ(encode(r), wire) << c.label;
    }
    // Equal bytes do not prove that the strings were split, since unknown_rrdata_t would
    // round-trip too. The zero byte is a second, empty string.
    auto txt = decode(record_wire(16, 1, 0, {2, 'h', 'i', 0}));
    auto* t = dynamic_cast<txt_rrdata_t*>(txt.data.get());
    ASSERT_TRUE(t);
    EXPECT_EQ(t->strings, (std::vector<std::string>{"hi", ""}));
}

TEST(DnsRrecord, MalformedTable)
{
    struct case_t {
        const char* label;
        std::vector<uint8_t> wire;
    };
    // Here the length says 4 but three bytes follow. "A of 3 bytes" differs: its length is true,
    // but too short for an address.
    auto cut = record_wire(1, 1, 0, {1, 2, 3, 4});
    cut.pop_back();
    const case_t cases[] = {
        {"negative TTL", record_wire(1, 1, 0x80000000u, {1, 2, 3, 4})},
        {"A of 3 bytes", record_wire(1, 1, 0, {1, 2, 3})},
        {"RDATA past end", cut},
        {"DNSKEY protocol 2", record_wire(48, 1, 0, {1, 1, 2, 8, 0xde})},
        {"DS too short", record_wire(43, 1, 0, {0x12, 0x34, 8})},
        {"TXT string past RDATA", record_wire(16, 1, 0, {5, 'a'})},
        {"MX name past RDATA", record_wire(15, 1, 0, {0, 1, 3, 'a', 'b'})},
    };
    for (const auto& c : cases) {
        decoder_t d(c.wire);
        rrecord_t r;
        EXPECT_THROW(r.decode(d), boost::system::system_error) << c.label;
    }
    // Extra RDATA bytes behind a fixed-size type are passed over.
    auto a = decode(record_wire(1, 1, 0, {10, 0, 0, 1, 9, 9}));
    EXPECT_EQ(dynamic_cast<a_rrdata_t&>(*a.data).address.to_string(), "10.0.0.1");
}

TEST(DnsRrecord, EncodeRulesAndCompression)
{
    rrecord_t r;
    r.name = "x.example";
    r.type = rtype_t::A;
    r.rclass = rclass_t::IN;
    r.ttl = -1;
    r.data = std::make_shared<a_rrdata_t>();
    std::vector<uint8_t> buf(100, 0);
    encoder_t e(buf, 0, buf.size());
    EXPECT_THROW(r.encode(e, nullptr), boost::system::system_error);
    // The refusal has to come before any output.
    EXPECT_EQ(e.offset(), 0u);

    auto key = std::make_shared<dnssec::dnskey_rrdata_t>();
    key->flags = 257;
    rrecord_t k{"example", rtype_t::DNSKEY, rclass_t::IN, 0, key};
    const auto kw = encode(k);
    // The key is empty, so the RDATA is 1, 1, 3, 0 (257 is 0x0101) and the protocol is the last
    // byte but one.
    EXPECT_EQ(kw[kw.size() - 2], 3); // protocol byte

    // Names of MX, NS, CNAME, PTR, SOA, SRV data are compressed; DNAME and
    // the RRSIG signer are not.
    auto compressed_size = [](rtype_t type, std::shared_ptr<rrdata_t> data) {
        // A new cache for each call, so the owner name is the only earlier name a pointer can
        // refer to.
        dname_cache_t cache;
        std::vector<uint8_t> b(512, 0);
        encoder_t enc(b, 0, b.size());
        rrecord_t owner{"host.example", type, rclass_t::IN, 0, data};
        owner.encode(enc, &cache);
        return enc.offset();
    };
    auto cname = std::make_shared<cname_rrdata_t>();
    cname->name = "host.example";
    // The owner takes 14 bytes (1+4+1+7+1), type, class, TTL and length take 10, and the
    // compressed target is a 2-byte pointer.
    EXPECT_EQ(compressed_size(rtype_t::CNAME, cname), 14u + 10u + 2u);
    auto dname = std::make_shared<dname_rrdata_t>();
    dname->name = "host.example";
    // The target equals the owner, yet is written again in full, so 14 bytes replace the pointer's
    // 2.
    EXPECT_EQ(compressed_size(rtype_t::DNAME, dname), 14u + 10u + 14u);
    auto sig = std::make_shared<dnssec::rrsig_rrdata_t>();
    sig->signer = "host.example";
    // 18 is the size of the fixed fields ahead of the signer; the signature is empty.
    EXPECT_EQ(compressed_size(rtype_t::RRSIG, sig), 14u + 10u + 18u + 14u);
    auto srv = std::make_shared<srv_rrdata_t>();
    srv->target = "host.example";
    // The 6 bytes are priority, weight and port.
    EXPECT_EQ(compressed_size(rtype_t::SRV, srv), 14u + 10u + 6u + 2u);
}

TEST(DnsRrecord, Enumerate)
{
    // Each TTL serves as the record's identity in the results. The data can stay null because the
    // walk does not look at it.
    std::vector<rrecord_t> records = {
        {"a.example.", rtype_t::A, rclass_t::IN, 1, nullptr},
        {"A.EXAMPLE", rtype_t::TXT, rclass_t::IN, 2, nullptr},
        {"a.example.com.", rtype_t::A, rclass_t::IN, 3, nullptr},
        {"a.example.", rtype_t::A, rclass_t::CH, 4, nullptr},
    };
    // The argument pack lets one helper call both overloads, with or without a name.
    auto visit = [&](auto... args) {
        std::vector<int> seen;
        rrecord_enumerate(records, args..., [&](const rrecord_t& r, bool&) { seen.push_back(r.ttl); });
        return seen;
    };
    EXPECT_EQ(visit(rtype_t::ANY, rclass_t::ANY), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(visit(rtype_t::A, rclass_t::IN), (std::vector<int>{1, 3}));
    // Case and the final dot make no difference, so 2 matches. 3 does not, because the whole name
    // must be equal and not just its start.
    EXPECT_EQ(visit(std::string_view("a.example"), rtype_t::ANY, rclass_t::ANY), (std::vector<int>{1, 2, 4}));
    std::vector<int> first;
    rrecord_enumerate(records, rtype_t::ANY, rclass_t::ANY, [&](const rrecord_t& r, bool& stop) {
        first.push_back(r.ttl);
        stop = true;
    });
    EXPECT_EQ(first, std::vector<int>{1});
}

} // namespace
} // namespace qz::dns
