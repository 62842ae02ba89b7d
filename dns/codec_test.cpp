/*
 * Checks the wire cursors and the error category they report through. The encoder tests look at
 * the bytes as well as the offset and remaining count, because a failed write must not move the
 * cursor. The decoder tests do the same for reads, and also cover length-prefixed blocks that are
 * only partly consumed or claim more than the data holds.
 */
#include "dns/codec.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace qz::dns {
namespace {

bool is_format_error(const boost::system::system_error& e) { return e.code() == make_error_code(ERR_BAD_FORMAT); }

TEST(DnsRcode, CategoryNameAndMessages)
{
    EXPECT_STREQ(error_category().name(), "qz::dns::rcode_t");
    // Covers named codes and gaps between them. The number in an unknown code is padded with a
    // space to two places, so 11 gives "0x b" while 4095 simply takes three digits.
    const std::pair<int, const char*> cases[] = {
        {0, "No Error (ERR_OK, NoError)"},
        {3, "Non-Existent Domain (ERR_NOT_EXIST, NXDomain)"},
        {10, "Name not contained in zone (ERR_NOT_ZONE, NotZone)"},
        {11, "Unknown (0x b)"},
        {16, "Bad OPT Version or TSIG Signature Failure (ERR_EX_BAD_VER_OR_SIG, BADVERS or BADSIG)"},
        {23, "Bad/missing server cookie (ERR_EX_BAD_COOKIE, BADCOOKIE)"},
        {24, "Unknown (0x18)"},
        {4095, "Unknown (0xfff)"},
    };
    for (const auto& [value, text] : cases)
        EXPECT_EQ(error_category().message(value), text) << value;
    boost::system::error_code ec = ERR_REFUSED;
    // Error categories are compared by identity, so the address is what matters.
    EXPECT_EQ(&ec.category(), &error_category());
    EXPECT_EQ(ec.value(), 5);
}

TEST(DnsEncoder, BigEndianFields)
{
    // The 0xee filler shows that the zeros expected below were written by write_u32() and not left
    // from the start.
    std::vector<uint8_t> buf(7, 0xee);
    encoder_t e(buf, 0, buf.size());
    e.write_u16(0x1234);
    e.write_u32(1);
    e.write_u8(0xab);
    EXPECT_EQ(buf, (std::vector<uint8_t>{0x12, 0x34, 0, 0, 0, 1, 0xab}));
    EXPECT_EQ(e.offset(), 7u);
    EXPECT_EQ(e.remaining(), 0u);
}

TEST(DnsEncoder, OverflowLeavesCursorUnchanged)
{
    std::vector<uint8_t> buf(3, 0);
    // Covers just the last byte, so a 16-bit write is one byte short.
    encoder_t e(buf, 2, 1);
    try {
        e.write_u16(1);
        FAIL();
    } catch (const std::overflow_error& ex) {
        EXPECT_STREQ(ex.what(), "overflow");
    }
    EXPECT_EQ(e.offset(), 2u);
    EXPECT_EQ(e.remaining(), 1u);
    // The high byte of 1 is also 0, so this mainly shows that the low byte was not written.
    EXPECT_EQ(buf[2], 0);
    // A cursor never reaches past its vector, whatever it was told.
    encoder_t wide(buf, 1, 100);
    EXPECT_EQ(wide.remaining(), 2u);
}

TEST(DnsEncoder, Blocks)
{
    std::vector<uint8_t> buf(1024, 0);
    encoder_t e(buf, 0, buf.size());
    e.write_block8([](encoder_t&) {});
    // An empty block still takes its one length byte.
    EXPECT_EQ(e.offset(), 1u);
    EXPECT_EQ(buf[0], 0);
    e.write_block16([](encoder_t& c) {
        c.write_u8(7);
        c.write_u8(8);
    });
    // One byte from the empty block, two of length and two of body.
    EXPECT_EQ(e.offset(), 5u);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 1, buf.begin() + 5), (std::vector<uint8_t>{0, 2, 7, 8}));
    const encoder_t before = e;
    // One byte more than an 8-bit length can hold. The buffer has plenty of room, so the block's
    // own limit causes the throw.
    std::vector<uint8_t> big(256, 1);
    EXPECT_THROW(e.write_block8([&](encoder_t& c) { c.write(big); }), std::overflow_error);
    EXPECT_EQ(e.offset(), before.offset());
    e.write_block32([](encoder_t& c) { c.write_u8(9); });
    // Starts at 5, where the failed block would have gone, which confirms that the cursor was
    // reused from there.
    EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 5, buf.begin() + 10), (std::vector<uint8_t>{0, 0, 0, 1, 9}));
}

TEST(DnsDecoder, FieldsAndBounds)
{
    const std::vector<uint8_t> buf{0x12, 0x34, 0, 0, 0, 1, 9};
    decoder_t d(buf);
    EXPECT_EQ(d.peek_u16(), 0x1234);
    EXPECT_EQ(d.read_u16(), 0x1234);
    EXPECT_EQ(d.read_u32(), 1u);
    try {
        // Six of the seven bytes are used, so a 4-byte read must fail and leave the last one for
        // read_rest().
        d.read_u32();
        FAIL();
    } catch (const boost::system::system_error& e) {
        EXPECT_TRUE(is_format_error(e));
        EXPECT_STREQ(e.what(), "Format Error (ERR_BAD_FORMAT, FormErr)");
    }
    EXPECT_EQ(d.remaining(), 1u);
    std::vector<uint8_t> rest;
    d.read_rest(rest);
    EXPECT_EQ(rest, std::vector<uint8_t>{9});
    EXPECT_THROW(d.peek_u16(), boost::system::system_error);
}

TEST(DnsDecoder, BlocksSkipWhatParseLeaves)
{
    const std::vector<uint8_t> buf{0, 3, 1, 2, 3, 0xff};
    decoder_t d(buf);
    d.read_block16([](decoder_t& c) {
        EXPECT_EQ(c.remaining(), 3u);
        c.skip(1);
    });
    // Two length bytes plus the three-byte block, although the callback skipped only one byte of
    // it.
    EXPECT_EQ(d.offset(), 5u);
    // The length byte claims 5 with only 2 bytes behind it. The throw comes before the callback
    // runs, and the length byte itself is not consumed.
    const std::vector<uint8_t> lying{5, 1, 2};
    decoder_t l(lying);
    EXPECT_THROW(l.read_block8([](decoder_t&) { FAIL(); }), boost::system::system_error);
    EXPECT_EQ(l.offset(), 0u);
}

} // namespace
} // namespace qz::dns
