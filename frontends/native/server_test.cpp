// The native server over a real local listener and the rules engine: an
// accepted connection is served by a native client, and a TCP socket is
// refused as the broken invariant it is.
#include "frontends/native/server.h"
#include "frontends/native/test_peer.h"

#include "framework/error.h"
#include "net/test_log_capture.h"
#include "rules/test_host.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <unistd.h>

namespace qd::client {
namespace {

using protocol_t = boost::asio::local::stream_protocol;

class NativeServer : public ::testing::Test {
protected:
    NativeServer() { ::unlink(path_.c_str()); }
    ~NativeServer() override
    {
        server_.stop();
        ::unlink(path_.c_str());
    }

    net::testing::log_capture_t log_;
    rules::testing::test_host_t host_;
    rules::engine_t engine_{host_};
    server_t server_{host_.io_service, engine_};
    const std::string path_ = "/tmp/qd-native-server-" + std::to_string(::getpid()) + ".sock";
};

TEST_F(NativeServer, AcceptedConnectionIsServedByANativeClient)
{
    server_.configure({}, {}, {protocol_t::endpoint(path_)});
    protocol_t::socket peer(host_.io_service);
    peer.connect(protocol_t::endpoint(path_));

    qd::ClientMessage request = testing::check(7);
    request.set_data("Subject: hi\r\n\r\nbody\r\n");
    request.mutable_rule_set()->add_rule()->mutable_action()->mutable_reject();
    boost::asio::write(peer, boost::asio::buffer(testing::frame(request)));

    // Serve until one whole reply frame has arrived.
    std::string input;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        host_.io_service.restart();
        host_.io_service.run_one_for(std::chrono::milliseconds(20));
        boost::system::error_code error;
        char buffer[4096];
        peer.non_blocking(true);
        const std::size_t n = peer.read_some(boost::asio::buffer(buffer), error);
        if (!error)
            input.append(buffer, n);
        if (input.size() >= 4) {
            const auto* p = reinterpret_cast<const unsigned char*>(input.data());
            const std::size_t size = p[0] | p[1] << 8 | p[2] << 16 | std::size_t(p[3]) << 24;
            if (input.size() >= 4 + size)
                break;
        }
    }
    ASSERT_GE(input.size(), 4u);
    qd::ServerMessage reply;
    ASSERT_TRUE(reply.ParseFromString(input.substr(4)));
    EXPECT_EQ(reply.tag(), qd::ServerMessage::READY);
    EXPECT_EQ(reply.serial(), 7u);
    ASSERT_EQ(reply.rule_set().rule_size(), 1);
    EXPECT_TRUE(reply.rule_set().rule(0).action().has_reject());
    EXPECT_EQ(host_.counts.front(), "in 0");
}

TEST_F(NativeServer, TcpSocketIsAnInvalidState)
{
    auto socket = std::make_shared<boost::asio::ip::tcp::socket>(host_.io_service);
    try {
        server_.accept_client(socket);
        ADD_FAILURE() << "accepted";
    } catch (const boost::system::system_error& error) {
        EXPECT_EQ(error.code(), qz::make_error_code(qz::EC_INVALID_STATE));
        EXPECT_EQ(std::string(error.what()).rfind("native server: ", 0), 0u) << error.what();
    }
}

} // namespace
} // namespace qd::client
