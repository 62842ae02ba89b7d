/*
 * Checks the name and character-string codecs against literal wire bytes, and the text helpers
 * against plain strings. The decoding tests build a buffer, place a decoder at some offset and
 * compare the resulting text or position; the encoding tests compare the bytes written into a
 * zeroed buffer. Rejected input must throw boost::system::system_error, and several tests also
 * check that the offset did not move. The compression test depends on its order of calls, since
 * each name is encoded against the table left by the earlier ones.
 */
#include "dns/dname.h"

#include <gtest/gtest.h>

namespace qz::dns {
namespace {

// For 255 the loop starts with 254 bytes: three labels take 64 each, and the remaining 62 become a
// length byte and 61 letters. For 256 the last label has 62 letters, so only the total breaks a
// limit, not a label.
std::vector<uint8_t> label_run(size_t total)
{
    // Labels of 63 bytes (and a remainder) whose wire form, root byte
    // included, is exactly `total` bytes.
    std::vector<uint8_t> out;
    size_t left = total - 1;
    while (left) {
        const size_t len = std::min<size_t>(63, left - 1);
        out.push_back(static_cast<uint8_t>(len));
        out.insert(out.end(), len, 'a');
        left -= len + 1;
    }
    out.push_back(0);
    return out;
}

// The decoder covers the whole of `wire` even when it starts at `at`, so pointers count from the
// first byte of `wire`.
std::string decode(const std::vector<uint8_t>& wire, size_t at = 0)
{
    decoder_t d(wire, at, wire.size() - at);
    std::string name;
    dname_decode(d, name);
    return name;
}

TEST(DnsDname, DecodeTable)
{
    struct case_t {
        const char* label;
        std::vector<uint8_t> wire;
        size_t at;
        const char* expect; // nullptr: FormErr
    };
    std::vector<uint8_t> chain; // 10 pointers in a row, then a label
    for (int i = 0; i < 10; ++i) {
        chain.push_back(0xc0);
        // Pointer i stands at offset 2 * i and aims at the next pair; the last one, at 18, aims at
        // 20, where the label begins.
        chain.push_back(static_cast<uint8_t>(2 * (i + 1)));
    }
    chain.insert(chain.end(), {1, 'z', 0});
    std::vector<uint8_t> chain11 = chain;
    chain11.insert(chain11.begin(), {0xc0, 0x00});
    chain11[1] = 2;
    // The inserted pointer moves everything by two bytes, so each of the ten old targets grows by
    // two. The new one at 0 aims at 2.
    for (size_t i = 2; i < 22; i += 2)
        chain11[i + 1] += 2;
    // The self pointer ends at the pointer limit, not at a bounds check. Forward pointers are
    // accepted, so the limit is what ends any loop.
    const case_t cases[] = {
        {"two labels", {1, 'x', 2, 'y', 'z', 0}, 0, "x.yz."},
        {"root", {0}, 0, "."},
        {"case kept", {2, 'A', 'b', 0}, 0, "Ab."},
        {"self pointer", {0xc0, 0}, 0, nullptr},
        {"reserved 01", {0x40, 0}, 0, nullptr},
        {"reserved 10", {0x80, 0}, 0, nullptr},
        {"pointer past end", {0xc0, 9}, 0, nullptr},
        {"truncated label", {3, 'a', 'b'}, 0, nullptr},
        {"no root", {1, 'a'}, 0, nullptr},
        {"empty", {}, 0, nullptr},
        {"backward pointer", {1, 'a', 0, 1, 'b', 0xc0, 0}, 3, "b.a."},
        {"forward pointer", {0xc0, 2, 1, 'q', 0}, 0, "q."},
        {"ten pointers", chain, 0, "z."},
        {"eleven pointers", chain11, 0, nullptr},
        {"256 bytes", label_run(256), 0, nullptr},
    };
    for (const auto& c : cases) {
        if (c.expect) {
            EXPECT_EQ(decode(c.wire, c.at), c.expect) << c.label;
        } else {
            EXPECT_THROW(decode(c.wire, c.at), boost::system::system_error) << c.label;
        }
    }
    EXPECT_NO_THROW(decode(label_run(255)));
    // The labels hold 63 * 3 + 61 = 250 bytes, and three dots between them make 253; the trailing
    // dot is not counted.
    EXPECT_EQ(dname_length(decode(label_run(255))), 253u);
    // A 63-byte label is a label; 64 has the reserved prefix 01.
    std::vector<uint8_t> l63{63};
    l63.insert(l63.end(), 63, 'a');
    l63.push_back(0);
    EXPECT_EQ(dname_length(decode(l63)), 63u);
}

TEST(DnsDname, SkipStopsBehindFirstPointer)
{
    const std::vector<uint8_t> wire{1, 'a', 0, 1, 'b', 0xc0, 0, 0xee};
    decoder_t d(wire, 3, wire.size() - 3);
    dname_skip(d);
    // The second name has its label at 3 and its pointer at 5 and 6, so the decoder must stop at
    // 7, on the 0xee byte, and not behind the target at 0.
    EXPECT_EQ(d.offset(), 7u);
    decoder_t plain(wire);
    dname_skip(plain);
    EXPECT_EQ(plain.offset(), 3u);
}

TEST(DnsDname, EncodeChecksLabels)
{
    struct case_t {
        std::string name;
        std::vector<uint8_t> expect; // empty: FormErr
    };
    // The root encodes to one zero byte, so an empty `expect` is free to mean failure.
    const case_t cases[] = {
        {"", {0}},    {".", {0}}, {"Ab.c", {2, 'A', 'b', 1, 'c', 0}},  {"Ab.c.", {2, 'A', 'b', 1, 'c', 0}},
        {"a..b", {}}, {".a", {}}, {std::string(64, 'x') + ".com", {}}, {"..", {}},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> buf(300, 0);
        encoder_t e(buf, 0, buf.size());
        if (c.expect.empty()) {
            EXPECT_THROW(dname_encode(e, c.name, nullptr), boost::system::system_error) << c.name;
            EXPECT_EQ(e.offset(), 0u);
        } else {
            dname_encode(e, c.name, nullptr);
            // Cuts off the unused zero bytes so that the whole vector can be compared.
            buf.resize(e.offset());
            EXPECT_EQ(buf, c.expect) << c.name;
        }
    }
    // 253 text bytes make 255 wire bytes: the largest name; one more fails.
    std::string longest =
        std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd');
    std::vector<uint8_t> buf(300, 0);
    encoder_t e(buf, 0, buf.size());
    dname_encode(e, longest, nullptr);
    EXPECT_EQ(e.offset(), 255u);
    encoder_t e2(buf, 0, buf.size());
    // The extra letter makes the last label 62 bytes, still a valid label, so it is the total
    // length that fails.
    EXPECT_THROW(dname_encode(e2, longest + "d", nullptr), boost::system::system_error);
}

TEST(DnsDname, CompressionPointsAtSharedSuffix)
{
    std::vector<uint8_t> buf(100, 0);
    encoder_t e(buf, 0, buf.size());
    dname_cache_t cache;
    dname_encode(e, "www.example.com", &cache);
    // The first name fills offsets 0 to 16: "www" at 0, "example" at 4, "com" at 12 and the root
    // byte at 16.
    const size_t first_end = e.offset();
    dname_encode(e, "mail.EXAMPLE.com.", &cache);
    // "mail" then a pointer to the length byte of "example" (offset 4).
    EXPECT_EQ(std::vector<uint8_t>(buf.begin() + first_end, buf.begin() + e.offset()),
              (std::vector<uint8_t>{4, 'm', 'a', 'i', 'l', 0xc0, 4}));
    EXPECT_TRUE(cache.find("mail.example.com").has_value());
    EXPECT_EQ(cache.find("Example.Com.")->offset, 4u);
    buf.resize(e.offset());
    decoder_t d(buf, first_end, buf.size() - first_end);
    std::string name;
    dname_decode(d, name);
    // The shared suffix comes back in lower case because its bytes are those of the first name;
    // the capitals of the second were never written.
    EXPECT_EQ(name, "mail.example.com.");
    // A name written as a bare pointer adds nothing to the table.
    const size_t before = cache.size();
    // The table's offsets count from the start of the buffer, so they stay valid in a copy that
    // keeps the same leading bytes.
    std::vector<uint8_t> buf2 = buf;
    buf2.resize(200);
    encoder_t e2(buf2, buf.size(), 100);
    dname_encode(e2, "com", &cache);
    EXPECT_EQ(e2.offset() - buf.size(), 2u);
    EXPECT_EQ(cache.size(), before);
}

TEST(DnsDname, TextHelpers)
{
    EXPECT_EQ(dname_length("a.b."), 3u);
    EXPECT_EQ(dname_length("."), 0u);
    EXPECT_TRUE(dname_equal("Example.COM", "example.com."));
    EXPECT_FALSE(dname_equal("example.com", "example.co"));
    EXPECT_FALSE(dname_equal("example.com", "example.com.x"));
    EXPECT_TRUE(dname_less("a", "B"));
    EXPECT_TRUE(dname_less("ab", "abc"));
    // Together with the equality checks above, this shows that case and a trailing dot do not
    // affect order either.
    EXPECT_FALSE(dname_less("ab.", "AB"));
    EXPECT_TRUE(dname_is_subdomain("a.b.example.", "B.Example"));
    EXPECT_FALSE(dname_is_subdomain("b.example", "b.example."));
    EXPECT_FALSE(dname_is_subdomain("xb.example", "b.example"));
    EXPECT_FALSE(dname_is_subdomain("a.example", "."));
}

TEST(DnsCharacterString, EncodeDecode)
{
    std::vector<uint8_t> buf(600, 0);
    encoder_t e(buf, 0, buf.size());
    str_encode(e, std::string(255, 'x'));
    EXPECT_EQ(e.offset(), 256u);
    EXPECT_THROW(str_encode(e, std::string(256, 'x')), boost::system::system_error);
    // The rejected string must leave the encoder at 256, so that the empty string's single length
    // byte follows directly.
    EXPECT_EQ(e.offset(), 256u);
    str_encode(e, "");
    buf.resize(e.offset());
    decoder_t d(buf);
    std::string s;
    str_decode(d, s);
    EXPECT_EQ(s, std::string(255, 'x'));
    str_skip(d);
    EXPECT_EQ(d.remaining(), 0u);
    const std::vector<uint8_t> short_str{3, 'a'};
    // The length byte promises three bytes but one follows; the decoder must stay on the length
    // byte.
    decoder_t bad(short_str);
    EXPECT_THROW(str_decode(bad, s), boost::system::system_error);
    EXPECT_EQ(bad.offset(), 0u);
}

} // namespace
} // namespace qz::dns
