// Reserved ports and own loopback addresses, on real sockets.
#include "testing/own_address.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <gtest/gtest.h>

#include <set>
#include <type_traits>
#include <vector>

namespace qd::standin {
namespace {

using tcp = boost::asio::ip::tcp;

// A temporary's port would be let go at once: no conversion from one.
static_assert(std::is_convertible_v<const reserved_port_t&, unsigned short>);
// An unqualified type here stands for a temporary, which picks the deleted `const&&` conversion;
// the line above tests a named object.
static_assert(!std::is_convertible_v<reserved_port_t, unsigned short>);

// Binds `at` with or without SO_REUSEADDR and listens; the error, if any.
boost::system::error_code listen_on(boost::asio::io_context& io, tcp::acceptor& acceptor, const tcp::endpoint& at,
                                    bool reuse)
{
    boost::system::error_code error;
    // A fresh acceptor replaces whatever the caller passed in, closing any socket it still holds,
    // so one variable serves for several attempts.
    acceptor = tcp::acceptor(io);
    acceptor.open(at.protocol(), error);
    // Each step from here on runs only while `error` is clear, so the caller gets the first
    // failure and not a later one that follows from it.
    if (!error && at.protocol() == tcp::v6())
        acceptor.set_option(boost::asio::ip::v6_only(true), error);
    // Must come before the bind, since that is when the kernel weighs the option against the
    // sockets already on the port.
    if (!error)
        acceptor.set_option(boost::asio::socket_base::reuse_address(reuse), error);
    if (!error)
        acceptor.bind(at, error);
    if (!error)
        acceptor.listen(16, error);
    return error;
}

TEST(ReservedPort, OnlyAListenerWithReuseTakesIt)
{
    boost::asio::io_context io;
    const reserved_port_t port;
    ASSERT_NE(port.number(), 0);
    const tcp::endpoint loopback(boost::asio::ip::address_v4::loopback(), port);

    tcp::acceptor plain(io);
    // The reservation sits on the wildcard address, so it also stands in the way of a plain bind
    // to one loopback address.
    EXPECT_EQ(listen_on(io, plain, loopback, false), boost::asio::error::address_in_use);
    // Another address, same port: still held.
    EXPECT_EQ(listen_on(io, plain, {boost::asio::ip::make_address("127.0.0.2"), port}, false),
              boost::asio::error::address_in_use);

    tcp::acceptor listener(io), second(io);
    ASSERT_FALSE(listen_on(io, listener, loopback, true));
    // SO_REUSEADDR shares a port that is merely bound, not an address and port where another
    // socket already listens.
    EXPECT_EQ(listen_on(io, second, loopback, true), boost::asio::error::address_in_use);
    tcp::acceptor v6(io);
    const boost::system::error_code on_v6 = listen_on(io, v6, {boost::asio::ip::address_v6::loopback(), port}, true);
    // A machine without IPv6, or without `::1` configured, is no failure of the reservation.
    EXPECT_TRUE(!on_v6 || on_v6 == boost::asio::error::address_family_not_supported ||
                on_v6 == boost::system::errc::address_not_available)
        << on_v6.message();

    tcp::socket client(io);
    client.connect(loopback);
    // Matching endpoints prove that the connection reached `listener`, although the reserving
    // socket is bound to the same port.
    EXPECT_EQ(listener.accept().remote_endpoint(), client.local_endpoint());

    // Once the listener has gone, the port stays held for the test.
    listener.close();
    EXPECT_EQ(listen_on(io, plain, loopback, false), boost::asio::error::address_in_use);
}

TEST(ReservedPort, NoTwoAlikeAndMovedWithTheObject)
{
    // All fifty are held at the same time, so the kernel cannot hand out one number twice.
    std::vector<reserved_port_t> ports(50);
    std::set<unsigned short> seen;
    for (const auto& port : ports)
        EXPECT_TRUE(seen.insert(port).second) << port.number();
    const unsigned short first = ports.front().number();
    const reserved_port_t moved = std::move(ports.front());
    EXPECT_EQ(moved.number(), first);
    // A moved-from object reads 0 and has no socket left to close; `moved` now keeps the port
    // taken.
    EXPECT_EQ(ports.front().number(), 0);
    boost::asio::io_context io;
    tcp::acceptor plain(io);
    EXPECT_EQ(listen_on(io, plain, {boost::asio::ip::address_v4::loopback(), first}, false),
              boost::asio::error::address_in_use);
}

TEST(OwnLoopbackAddress, DistinctBelowLoopbackOutsideTheUsualBlock)
{
    std::set<std::string> seen;
    for (unsigned i = 0; i < own_addresses; ++i) {
        const std::string address = own_loopback_address(i);
        EXPECT_TRUE(seen.insert(address).second) << address;
        const auto parsed = boost::asio::ip::make_address_v4(address);
        EXPECT_TRUE(parsed.is_loopback()) << address;
        // A second byte of 0 would be the 127.0.x.y block. The largest sum gives 1 + 16646143 /
        // 65536 = 254, so 255 is out of reach too.
        EXPECT_NE(parsed.to_bytes()[1], 0) << address;
        EXPECT_NE(parsed.to_bytes()[1], 255) << address;
    }
    EXPECT_EQ(own_loopback_address(), own_loopback_address(0));
    // Valid indexes are 0 to 31; 32 is the first one refused.
    EXPECT_THROW(own_loopback_address(own_addresses), std::invalid_argument);

    // Bindable as it is (a fixed port needs root, any port shows the address).
    boost::asio::io_context io;
    tcp::acceptor acceptor(io);
    EXPECT_FALSE(listen_on(io, acceptor, {boost::asio::ip::make_address(own_loopback_address(3)), 0}, true));
}

} // namespace
} // namespace qd::standin
