/*
 * Checks the digests against published values, and the hexadecimal conversion in both directions
 * with its two exceptions.
 */
#include "kuv/crypto/digest.h"

#include <gtest/gtest.h>

#include <boost/algorithm/hex.hpp>

namespace kuv {
namespace {

TEST(KuvDigest, Md5)
{
    // RFC 1321 test suite.
    EXPECT_EQ(hex_encode(md5_digest(std::string())), "D41D8CD98F00B204E9800998ECF8427E");
    EXPECT_EQ(hex_encode(md5_digest(std::string("abc"))), "900150983CD24FB0D6963F7D28E17F72");
    md5_context_t ctx;
    ctx.update(std::string("a"));
    // Digesting between two updates must not disturb the running state: "a" followed by "bc" still
    // has to equal "abc".
    EXPECT_EQ(hex_encode(ctx.digest()), "0CC175B9C0F1B6A831C399E269772661");
    ctx.update(std::vector<unsigned char>{'b', 'c'});
    EXPECT_EQ(ctx.digest(), md5_digest(std::string("abc")));
    EXPECT_EQ(ctx.digest().size(), 16u);
}

TEST(KuvDigest, Hex)
{
    EXPECT_EQ(hex_encode({0x00, 0xAB, 0xFF}), "00ABFF");
    // Decoding takes both letter cases, though encoding writes one.
    EXPECT_EQ(hex_decode("00abFF"), (std::vector<unsigned char>{0x00, 0xAB, 0xFF}));
    EXPECT_THROW(hex_decode("ABC"), boost::algorithm::not_enough_input);
    EXPECT_THROW(hex_decode("GG"), boost::algorithm::non_hex_input);
}

} // namespace
} // namespace kuv
