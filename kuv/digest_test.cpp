/*
 * Checks the MD5 and hex helpers against fixed values, then the address type, whose md5() must
 * equal the digest of its own bytes.
 */
#include "kuv/digest.h"

#include <gtest/gtest.h>

#include <boost/algorithm/hex.hpp>
#include <boost/system/system_error.hpp>

#include "kuv/ip.h"

namespace kuv {
namespace {

TEST(KuvDigest, Md5) {
  // RFC 1321 test suite.
  EXPECT_EQ(hex_encode(md5_digest(std::string())), "D41D8CD98F00B204E9800998ECF8427E");
  EXPECT_EQ(hex_encode(md5_digest(std::string("abc"))), "900150983CD24FB0D6963F7D28E17F72");
  md5_context_t ctx;
  ctx.update(std::string("a"));
  // Reading the digest must not end the running hash: "a" is digested here, "bc" is added
  // afterwards, and the context must then equal "abc" hashed in one go.
  EXPECT_EQ(hex_encode(ctx.digest()), "0CC175B9C0F1B6A831C399E269772661");
  ctx.update(std::vector<unsigned char>{'b', 'c'});
  EXPECT_EQ(ctx.digest(), md5_digest(std::string("abc")));
  EXPECT_EQ(ctx.digest().size(), 16u);
}

TEST(KuvDigest, Hex) {
  EXPECT_EQ(hex_encode({0x00, 0xAB, 0xFF}), "00ABFF");
  // Decoding takes either letter case, while encoding gives upper case.
  EXPECT_EQ(hex_decode("00abFF"), (std::vector<unsigned char>{0x00, 0xAB, 0xFF}));
  // Three digits leave half a byte over, so the odd length is an error rather than a short result.
  EXPECT_THROW(hex_decode("ABC"), boost::algorithm::not_enough_input);
  EXPECT_THROW(hex_decode("GG"), boost::algorithm::non_hex_input);
}

TEST(KuvIp, FromString) {
  auto v4 = ip_t::from_string("192.0.2.7");
  EXPECT_EQ(v4->kind(), ip_t::ipv4);
  EXPECT_EQ(v4->bytes(), (std::vector<unsigned char>{192, 0, 2, 7}));
  auto v6 = ip_t::from_string("2001:db8::1");
  EXPECT_EQ(v6->kind(), ip_t::ipv6);
  ASSERT_EQ(v6->bytes().size(), 16u);
  EXPECT_EQ(v6->bytes()[0], 0x20);
  EXPECT_EQ(v6->bytes()[15], 0x01);
  EXPECT_EQ(v6->md5(), md5_digest(v6->bytes()));
  EXPECT_NE(v4->serial(), v6->serial());
  EXPECT_NE(v4->serial(), 0u);
  EXPECT_THROW(ip_t::from_string("example.com"), boost::system::system_error);
}

}  // namespace
}  // namespace kuv
