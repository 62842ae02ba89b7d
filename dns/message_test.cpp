/*
 * Checks the message codec from both ends: messages built in code are encoded and their bytes
 * measured, and hand-made wire bytes are decoded and their fields compared. The small helpers at
 * the top build the two kinds of input, and the tests join them with the vector operator+. Sizes
 * and offsets in the tests are worked out from the wire layout, with names written in full because
 * encode() passes no name cache. The last test reads its input from the fuzzing seeds on disk
 * instead.
 */
#include "dns/message.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace qz::dns {
namespace {

// `room` is the hard limit the encoder sees, so a small value forces truncation. The buffer is
// then cut to the encoder's offset, which makes size() of the result the message length.
std::vector<uint8_t> encode(const message_t& m, size_t room = 4096)
{
    std::vector<uint8_t> buf(room, 0);
    encoder_t e(buf, 0, buf.size());
    m.encode(e, nullptr);
    buf.resize(e.offset());
    return buf;
}

// Lets the decoder's exceptions through, since the malformed cases count on them. Bytes after the
// message go unnoticed here.
message_t decode(const std::vector<uint8_t>& wire)
{
    decoder_t d(wire);
    message_t m;
    m.decode(d);
    return m;
}

// Reads in network byte order; `at + 1` must lie inside `w`, as nothing checks it.
uint16_t u16_at(const std::vector<uint8_t>& w, size_t at) { return uint16_t((w[at] << 8) | w[at + 1]); }

rrecord_t a_record(const std::string& name, const char* address)
{
    auto data = std::make_shared<a_rrdata_t>();
    data->address = boost::asio::ip::make_address_v4(address);
    return {name, rtype_t::A, rclass_t::IN, 60, data};
}

message_t query(const std::string& name)
{
    message_t m;
    m.id = 0xbeef;
    m.flags = FLAG_RD;
    m.questions.push_back({name, rtype_t::A, rclass_t::IN});
    return m;
}

// The OPT record in wire form: owner, type, payload, ext rcode, version,
// flags and RDATA.
std::vector<uint8_t> opt_wire(uint8_t ext, uint8_t version, std::vector<uint8_t> rdata = {}, uint8_t owner = 0)
{
    // Fixed fields: root owner, type 41, payload size 0x1000, DO as the only flag. The RDATA
    // length is taken from `rdata`, so an option that lies about its own length still sits in a
    // well-formed record.
    std::vector<uint8_t> w{0,
                           0,
                           41,
                           0x10,
                           0x00,
                           ext,
                           version,
                           0x80,
                           0x00,
                           static_cast<uint8_t>(rdata.size() >> 8),
                           static_cast<uint8_t>(rdata.size())};
    if (owner) { // a one-letter owner label in front of the root byte
        // Inserts the bytes 1, 1 and then overwrites the second: owner 'a' gives 1, 'a', 0, a
        // label of length one before the root.
        w.insert(w.begin(), 2, 1);
        w[1] = owner;
    }
    w.insert(w.end(), rdata.begin(), rdata.end());
    return w;
}

// `word` is the raw second header word, so 0x8000 is a reply with rcode 0. The counts are written
// as given, even when they do not match what follows.
std::vector<uint8_t> header(uint16_t word, uint16_t qd, uint16_t an, uint16_t ns, uint16_t ar)
{
    std::vector<uint8_t> w{0x12, 0x34};
    for (uint16_t v : {word, qd, an, ns, ar}) {
        w.push_back(v >> 8);
        w.push_back(v & 0xff);
    }
    return w;
}

std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::vector<uint8_t> a_rr = {1, 'x', 0, 0, 1, 0, 1, 0, 0, 0, 5, 0, 4, 127, 0, 0, 2};

TEST(DnsMessage, QueryEncoding)
{
    const auto w = encode(query("bl.test"));
    // Header 12, name 1+2+1+4+1 = 9, type and class 4.
    EXPECT_EQ(w.size(), 12u + 9u + 4u);
    EXPECT_EQ(u16_at(w, 0), 0xbeef);
    EXPECT_EQ(u16_at(w, 2), 0x0100);
    EXPECT_EQ(u16_at(w, 4), 1);
    EXPECT_EQ(u16_at(w, 6), 0);
    EXPECT_EQ(u16_at(w, 8), 0);
    EXPECT_EQ(u16_at(w, 10), 0);
    const auto back = decode(w);
    // Decoded names end in a dot even when the encoded one was given without it.
    EXPECT_EQ(back.questions.at(0).name, "bl.test.");
    EXPECT_EQ(back.flags, FLAG_RD);
}

TEST(DnsMessage, TruncatesAtFirstRecordThatDoesNotFit)
{
    message_t m = query("x");
    m.qr = 1;
    for (const char* a : {"127.0.0.2", "127.0.0.3", "127.0.0.4"})
        m.answers.push_back(a_record("x", a));
    m.additional.push_back(a_record("y", "127.0.0.9"));
    m.edns = std::make_shared<edns::record_t>();
    const auto full = encode(m);
    EXPECT_EQ(u16_at(full, 6), 3);
    EXPECT_EQ(u16_at(full, 10), 2); // the A record and OPT
    // message_t keeps its flags four bits lower than the wire word, whose low four bits hold the
    // rcode; hence the shift.
    EXPECT_EQ(u16_at(full, 2) & (FLAG_TC << 4), 0);
    EXPECT_TRUE(decode(full).edns);

    // Header 12, question 3+4, and 3+10+4 = 17 for each A record. The five spare bytes below
    // cannot hold a third answer, so the message ends at 53 bytes.
    const size_t two_answers = 12 + 7 + 2 * 17;
    const auto cut = encode(m, two_answers + 5);
    EXPECT_EQ(cut.size(), two_answers);
    EXPECT_EQ(u16_at(cut, 6), 2);
    // Nothing is written after the first record that misses, so the later sections count zero and
    // the OPT record goes too.
    EXPECT_EQ(u16_at(cut, 8), 0);
    EXPECT_EQ(u16_at(cut, 10), 0);
    EXPECT_NE(u16_at(cut, 2) & (FLAG_TC << 4), 0);
    EXPECT_EQ(decode(cut).answers.size(), 2u);

    // Everything but the OPT record fits.
    const auto no_opt = encode(m, full.size() - 1);
    EXPECT_EQ(u16_at(no_opt, 10), 1);
    EXPECT_NE(u16_at(no_opt, 2) & (FLAG_TC << 4), 0);
    EXPECT_FALSE(decode(no_opt).edns);

    // Less than the 12 header bytes leaves nothing to truncate to, so this is an exception and not
    // a TC reply.
    EXPECT_THROW(encode(m, 11), std::overflow_error);
}

TEST(DnsMessage, FormErrPropagatesAndWritesNothing)
{
    // The empty label between the dots makes the name invalid. The header precedes the question on
    // the wire, so an offset of 0 shows that no half-written message is left behind.
    message_t m = query("a..b");
    std::vector<uint8_t> buf(512, 0);
    encoder_t e(buf, 0, buf.size());
    EXPECT_THROW(m.encode(e, nullptr), boost::system::system_error);
    EXPECT_EQ(e.offset(), 0u);
}

TEST(DnsMessage, ExtendedRcode)
{
    message_t m = query("x");
    m.rcode = rcode_t(0x123);
    m.edns = std::make_shared<edns::record_t>();
    const auto w = encode(m);
    // 0x123 is split: the low four bits, 3, go into the header and the upper eight, 0x12, into the
    // OPT record.
    EXPECT_EQ(u16_at(w, 2) & 0xf, 0x3);
    const size_t opt = 12 + 3 + 4;
    // The OPT record follows header and question at byte 19; its root byte, type and payload size
    // take five bytes before the extended rcode.
    EXPECT_EQ(w[opt + 5], 0x12);
    EXPECT_EQ(decode(w).rcode, 0x123);

    const auto reply = header(0x8000, 0, 0, 0, 1) + opt_wire(1, 0);
    const auto r = decode(reply);
    // Extended part 1 and header part 0 give (1 << 4) | 0 = 16.
    EXPECT_EQ(r.rcode, 16);
    EXPECT_EQ(r.edns->payload_size, 0x1000);
    EXPECT_EQ(r.edns->flags, edns::FLAG_DO);
}

TEST(DnsMessage, OptInMiddleOfAdditional)
{
    const auto w = header(0x8000, 0, 0, 0, 3) + a_rr + opt_wire(0, 0) + a_rr;
    const auto m = decode(w);
    // The header counts three records, but OPT is moved to `edns` and the A record after it is
    // still read.
    EXPECT_EQ(m.additional.size(), 2u);
    ASSERT_TRUE(m.edns);
}

TEST(DnsMessage, MalformedTable)
{
    const std::vector<uint8_t> question{1, 'x', 0, 0, 1, 0, 1};
    const std::vector<uint8_t> opt_question{0, 0, 41, 0, 1};
    struct case_t {
        const char* label;
        std::vector<uint8_t> wire;
    };
    // Each entry breaks one rule. The large counts must end in the decoder's own error at the
    // first absent record; another exception type would fail the test.
    const case_t cases[] = {
        {"short header", {0x12, 0x34, 0x81}},
        {"two OPT", header(0x8000, 0, 0, 0, 2) + opt_wire(0, 0) + opt_wire(0, 0)},
        {"OPT in answers", header(0x8000, 0, 1, 0, 0) + opt_wire(0, 0)},
        {"OPT in authority", header(0x8000, 0, 0, 1, 0) + opt_wire(0, 0)},
        {"OPT as question", header(0x0000, 1, 0, 0, 0) + opt_question},
        {"OPT owner not root", header(0x8000, 0, 0, 0, 1) + opt_wire(0, 0, {}, 'a')},
        {"OPT version 1", header(0x8000, 0, 0, 0, 1) + opt_wire(0, 1)},
        {"option past RDATA", header(0x8000, 0, 0, 0, 1) + opt_wire(0, 0, {0, 3, 0, 5, 1})},
        {"answer count lies", header(0x8000, 1, 2, 0, 0) + question + a_rr},
        {"question count lies", header(0x8000, 65535, 0, 0, 0)},
        {"additional count lies", header(0x8000, 0, 0, 0, 65535) + a_rr},
    };
    for (const auto& c : cases)
        EXPECT_THROW(decode(c.wire), boost::system::system_error) << c.label;
}

TEST(DnsMessage, TrailingBytesAreLeftToTheCaller)
{
    const auto w = header(0x8000, 0, 1, 0, 0) + a_rr + std::vector<uint8_t>{0xde, 0xad};
    decoder_t d(w);
    message_t m;
    m.decode(d);
    EXPECT_EQ(m.answers.size(), 1u);
    // decode() stops after the records the header counts, so the caller decides whether the two
    // extra bytes matter.
    EXPECT_EQ(d.remaining(), 2u);
}

TEST(DnsMessage, OptionsFirstStaysAndEncodeInCodeOrder)
{
    // Three options: code 9 with 0xaa, an empty code 3, and code 9 again with 0xbb. The second 9
    // is dropped, leaving two.
    const std::vector<uint8_t> rdata{0, 9, 0, 1, 0xaa, 0, 3, 0, 0, 0, 9, 0, 1, 0xbb};
    const auto m = decode(header(0x8000, 0, 0, 0, 1) + opt_wire(0, 0, rdata));
    ASSERT_EQ(m.edns->options.size(), 2u);
    auto* nine = dynamic_cast<edns::unknown_option_t*>(m.edns->options.at(9).get());
    ASSERT_TRUE(nine);
    EXPECT_EQ(nine->bytes, std::vector<uint8_t>{0xaa});
    const auto w = encode(m);
    const std::vector<uint8_t> expect_rdata{0, 3, 0, 0, 0, 9, 0, 1, 0xaa};
    // OPT is the last record and its RDATA the last part of it, so the tail of the message can be
    // compared without computing an offset.
    EXPECT_EQ(std::vector<uint8_t>(w.end() - expect_rdata.size(), w.end()), expect_rdata);
}

// The fuzzing seeds are whole replies of every data type: they decode and
// re-encode to a message that decodes the same way, and every cut or
// one-byte change of them decodes or fails with FormErr, nothing else.
TEST(DnsMessage, SeedRepliesAndTheirMutations)
{
    const std::filesystem::path dir = std::filesystem::path(QD_SOURCE_DIR) / "dns" / "fuzz" / "message";
    size_t seeds = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<uint8_t> wire((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ++seeds;
        message_t m;
        ASSERT_NO_THROW(m = decode(wire)) << entry.path();
        // encode() has 4096 bytes of room here; a larger seed would be truncated and fail the
        // count checks.
        const auto again = decode(encode(m));
        EXPECT_EQ(again.answers.size(), m.answers.size());
        EXPECT_EQ(again.authority.size(), m.authority.size());
        EXPECT_EQ(again.additional.size(), m.additional.size());
        EXPECT_EQ(again.rcode, m.rcode);
        // Every strict prefix must fail, so a seed may not carry bytes beyond its last record.
        for (size_t cut = 0; cut < wire.size(); ++cut) {
            const std::vector<uint8_t> prefix(wire.begin(), wire.begin() + cut);
            EXPECT_THROW(decode(prefix), boost::system::system_error) << entry.path() << " cut " << cut;
        }
        for (size_t at = 0; at < wire.size(); ++at) {
            // Values that upset names and lengths: 0x00 ends a name, 0xc0 starts a compression
            // pointer, 0x3f is the longest label, 0xff the largest byte.
            for (uint8_t value : {uint8_t(0x00), uint8_t(0xc0), uint8_t(0x3f), uint8_t(0xff)}) {
                auto mutated = wire;
                mutated[at] = value;
                try {
                    decode(mutated);
                } catch (const boost::system::system_error& e) {
                    EXPECT_EQ(e.code(), make_error_code(ERR_BAD_FORMAT));
                }
            }
        }
    }
    // An empty seed directory would otherwise pass without testing anything.
    EXPECT_GE(seeds, 5u);
}

} // namespace
} // namespace qz::dns
