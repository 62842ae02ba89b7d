// The native server over a real local listener and the rules engine: an
// accepted connection is served by a native client, and a TCP socket is
// refused as the broken invariant it is.
#include "frontends/native/server.h"
#include "frontends/native/test_peer.h"
#include "frontends/stream_frontend/test_peer_end.h"

#include "framework/burst_log.h"
#include "framework/error.h"
#include "net/test_log_capture.h"
#include "rules/test_host.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace qd::client {
namespace {

using protocol_t = boost::asio::local::stream_protocol;

class NativeServer : public ::testing::Test {
protected:
    // The server's lines of a burst go through burst logs of the process:
    // each test starts as if no test had run before it.
    NativeServer()
    {
        cf_burst_log_t::forget_all_bursts();
        ::unlink(path_.c_str());
    }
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

using stream_frontend::testing::served_until_closed;

// Local users holding the cap with idle connections cannot lock out a
// client: at the cap the connection idle longest among those that have no
// request in processing gives way (a request still being sent is no
// progress: the older one, idle longest, goes first); with none idle long
// enough the new one is refused, and the lines name the peers by user id.
TEST_F(NativeServer, AtTheCapTheSilentConnectionIdleLongestGivesWay)
{
    using std::chrono::milliseconds;
    const std::string uid = "uid " + std::to_string(::getuid());
    for (const bool long_enough : {true, false}) {
        SCOPED_TRACE(long_enough);
        server_.set_limits({2, std::chrono::seconds(60), long_enough ? milliseconds(200) : std::chrono::seconds(60)});
        server_.configure({}, {}, {protocol_t::endpoint(path_)});
        protocol_t::socket spoke(host_.io_service), silent(host_.io_service), newcomer(host_.io_service);
        spoke.connect(protocol_t::endpoint(path_));
        qd::ClientMessage piece = testing::check(1);
        piece.set_data("Subject: hi\r\n");
        boost::asio::write(spoke, boost::asio::buffer(testing::frame(piece)));
        served_until_closed(host_.io_service, spoke, milliseconds(100));
        silent.connect(protocol_t::endpoint(path_));
        served_until_closed(host_.io_service, silent, milliseconds(300));
        newcomer.connect(protocol_t::endpoint(path_));
        EXPECT_EQ(served_until_closed(host_.io_service, spoke, milliseconds(500)), long_enough);
        EXPECT_EQ(served_until_closed(host_.io_service, newcomer, milliseconds(100)), !long_enough);
        EXPECT_FALSE(served_until_closed(host_.io_service, silent, milliseconds(10)));
        const std::string limit = "native server: connection limit of 2 reached, ";
        EXPECT_EQ(
            log_.count(cf_log_t::Warning, limit + "closing the connection idle longest (0 s) for a new one: " + uid),
            1u);
        EXPECT_EQ(log_.count(cf_log_t::Warning, limit + "closing a new connection from " + uid), long_enough ? 0u : 1u);
        server_.stop();
        spoke.close();
        silent.close();
        newcomer.close();
        served_until_closed(host_.io_service, spoke, milliseconds(50));
    }
}

TEST_F(NativeServer, SilentConnectionIsClosedAfterTheFirstCommandTimeOut)
{
    server_.set_limits({8, std::chrono::seconds(60), std::chrono::seconds(1), std::chrono::milliseconds(150)});
    server_.configure({}, {}, {protocol_t::endpoint(path_)});
    protocol_t::socket peer(host_.io_service);
    peer.connect(protocol_t::endpoint(path_));
    EXPECT_TRUE(served_until_closed(host_.io_service, peer, std::chrono::seconds(3)));
    EXPECT_EQ(
        log_.count(cf_log_t::Notice, "native server: closing a connection silent for 0 s since its connect: uid " +
                                         std::to_string(::getuid())),
        1u);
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
