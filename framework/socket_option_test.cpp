/*
 * Runs the option conversions in both directions on tables of texts and on messages reused from
 * step to step. The tables separate texts the matcher refuses from those that fail later, in
 * address parsing or port conversion, since the two socket readers report the later failures
 * differently. Reusing a message also shows that a new value replaces the previous one.
 */
#include "framework/socket_option.h"

#include "framework/error.h"

#include <boost/lexical_cast.hpp>
#include <gtest/gtest.h>

namespace {

bool is_invalid_value(const boost::system::system_error& e)
{
    return e.code() == qz::make_error_code(qz::EC_INVALID_OPTION_VALUE) &&
           std::string(e.what()) == "Invalid option value";
}

TEST(SocketOption, IpSocketFrom)
{
    struct row_t {
        const char* text;
        const char* address;
        std::uint32_t port;
    } good[] = {
        {"127.0.0.1:25", "127.0.0.1", 25},
        {"[::1]:8025", "::1", 8025},
        {"[0:0:0:0:0:0:0:1]:25", "::1", 25},
        {"[::ffff:1.2.3.4]:1", "::ffff:1.2.3.4", 1},
        {"", "", 0},
    };
    for (const auto& row : good) {
        qz::IPSocket out;
        // "ignored:1" would be refused if it were read, so success shows that only the last value
        // counts.
        ip_socket_from_option({"ignored:1", row.text}, out);
        EXPECT_EQ(out.address(), row.address) << row.text;
        EXPECT_EQ(out.port(), row.port) << row.text;
    }

    for (const char* text : {"localhost:25", "1.2.3.4:0", "1.2.3.4", "[::1]", "::1:25", "1.2.3.4:25 ", "[x::1]:25"}) {
        qz::IPSocket out;
        try {
            ip_socket_from_option({text}, out);
            ADD_FAILURE() << text;
        } catch (const boost::system::system_error& e) {
            EXPECT_TRUE(is_invalid_value(e)) << text << ": " << e.what();
        }
    }
    qz::IPSocket out;
    // The address parser's and the port conversion's own errors.
    EXPECT_THROW(ip_socket_from_option({"1.2.3:25"}, out), boost::system::system_error);
    // 65536 is one more than a 16-bit port can hold; the digits pass the matcher and the cast
    // throws.
    EXPECT_THROW(ip_socket_from_option({"1.2.3.4:65536"}, out), boost::bad_lexical_cast);
    try {
        ip_socket_from_option({}, out);
        ADD_FAILURE() << "empty list accepted";
    } catch (const boost::system::system_error& e) {
        EXPECT_TRUE(is_invalid_value(e));
    }
}

TEST(SocketOption, AnySocketFrom)
{
    qz::AnySocket out;
    any_socket_from_option({"/var/run/quild.sock"}, out);
    EXPECT_EQ(out.local(), "/var/run/quild.sock");

    // The message still holds the path from the step above; setting the address replaces it.
    any_socket_from_option({"1.2.3.4:0"}, out);
    ASSERT_TRUE(out.has_ip());
    EXPECT_EQ(out.ip().address(), "1.2.3.4");
    EXPECT_EQ(out.ip().port(), 0u);

    // Kept as written, not canonicalised.
    any_socket_from_option({"[0:0:0:0:0:0:0:1]:25"}, out);
    EXPECT_EQ(out.ip().address(), "0:0:0:0:0:0:0:1");
    EXPECT_EQ(out.ip().port(), 25u);

    for (const char* text : {"", "localhost:25", "1.2.3.4:65536", "1.2.3:25", "relative/path"}) {
        try {
            any_socket_from_option({text}, out);
            ADD_FAILURE() << text;
        } catch (const boost::system::system_error& e) {
            EXPECT_TRUE(is_invalid_value(e)) << text << ": " << e.what();
        }
    }
    // A very long text is refused without trouble.
    EXPECT_THROW(any_socket_from_option({std::string(1 << 20, '1') + ":25"}, out), boost::system::system_error);
}

TEST(SocketOption, ToText)
{
    qz::IPSocket socket;
    socket.set_address("::1");
    socket.set_port(25);
    EXPECT_EQ(ip_socket_to_option(socket), option_values_t{"[::1]:25"});
    // Only the address changes, so the port stays 25 and the brackets go.
    socket.set_address("10.0.0.1");
    EXPECT_EQ(ip_socket_to_option(socket), option_values_t{"10.0.0.1:25"});
    // A zero port gives the empty text even though the address is still set.
    socket.set_port(0);
    EXPECT_EQ(ip_socket_to_option(socket), option_values_t{""});

    qz::AnySocket any;
    // A new message has neither a path nor an address chosen, which takes the default branch.
    EXPECT_EQ(any_socket_to_option(any), option_values_t{""});
    any.set_local("/tmp/s");
    EXPECT_EQ(any_socket_to_option(any), option_values_t{"/tmp/s"});
    any.mutable_ip()->set_address("::2");
    any.mutable_ip()->set_port(7);
    EXPECT_EQ(any_socket_to_option(any), option_values_t{"[::2]:7"});
}

TEST(SocketOption, IpAddress)
{
    qz::IPAddress address;
    ip_address_from_option({"::1"}, address);
    EXPECT_EQ(address.address(), "::1");
    ip_address_from_option({""}, address);
    EXPECT_EQ(address.address(), "");
    EXPECT_THROW(ip_address_from_option({"example.org"}, address), boost::system::system_error);
    address.set_address("192.0.2.1");
    EXPECT_EQ(ip_address_to_option(address), option_values_t{"192.0.2.1"});
}

} // namespace
