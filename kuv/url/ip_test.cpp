#include "kuv/url/ip.h"

#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>

#include "kuv/crypto/digest.h"

namespace kuv {
namespace {

TEST(KuvIp, FromString)
{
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

} // namespace
} // namespace kuv
