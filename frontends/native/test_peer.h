// Test support: the program's end of a native connection over a real
// socketpair, driven by polling the I/O context in the test's thread.
#pragma once

#include "quild_client_ipc.pb.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace qd::client::testing {

using local_socket = boost::asio::local::stream_protocol::socket;

inline std::string frame_bytes(const std::string& body)
{
    // The length goes first as four bytes, lowest first, and counts the body only: a body of 300
    // bytes (0x12C) is preceded by 2C 01 00 00.
    const auto n = static_cast<std::uint32_t>(body.size());
    return std::string{char(n), char(n >> 8), char(n >> 16), char(n >> 24)} + body;
}

inline std::string frame(const google::protobuf::MessageLite& message)
{
    return frame_bytes(message.SerializeAsString());
}

// A test hands `server` to the code under test and acts as the program through the other methods.
// No handler runs between calls, only inside pump(), so each step is repeatable.
class peer_t {
public:
    peer_t() : server(std::make_shared<local_socket>(io)), socket_(io)
    {
        boost::asio::local::connect_pair(*server, socket_);
    }

    // Runs every ready handler until none is left.
    void pump()
    {
        for (;;) {
            // A context that ran out of work is stopped, and poll() would return 0 at once without
            // the restart. The loop repeats because a handler may make others ready; timers not
            // yet due are not waited for.
            io.restart();
            if (io.poll() == 0)
                break;
        }
    }

    void write(const std::string& bytes)
    {
        // This write blocks and no handler runs meanwhile, so `bytes` must fit into the socket's
        // buffer.
        boost::asio::write(socket_, boost::asio::buffer(bytes));
        pump();
    }
    void send(const google::protobuf::MessageLite& message) { write(frame(message)); }
    void close()
    {
        socket_.close();
        pump();
    }

    // The replies that have arrived since the last call.
    std::vector<qd::ServerMessage> replies()
    {
        pump();
        drain();
        std::vector<qd::ServerMessage> out;
        while (input_.size() >= 4) {
            const auto* p = reinterpret_cast<const unsigned char*>(input_.data());
            // Reading through unsigned char avoids sign extension, and the top byte is widened
            // before its shift so that it cannot reach the sign bit of an int.
            const std::size_t n = p[0] | p[1] << 8 | p[2] << 16 | std::size_t(p[3]) << 24;
            // An incomplete frame stays in `input_` and is completed by a later call.
            if (input_.size() < 4 + n)
                break;
            qd::ServerMessage& m = out.emplace_back();
            EXPECT_TRUE(m.ParseFromArray(input_.data() + 4, static_cast<int>(n)));
            input_.erase(0, 4 + n);
        }
        return out;
    }

    // True when the daemon's side has closed the connection.
    bool at_eof()
    {
        pump();
        // Bytes read here are kept, so replies sent before the close can still be fetched with
        // replies().
        drain();
        return eof_;
    }

    // Declared before both sockets, which are constructed on it and must be destroyed before it.
    boost::asio::io_context io;
    std::shared_ptr<local_socket> server;

private:
    void drain()
    {
        // Makes the read loop end with would_block once the socket is empty. Blocking mode is
        // restored afterwards for write().
        socket_.non_blocking(true);
        char buffer[65536];
        for (;;) {
            boost::system::error_code error;
            const std::size_t n = socket_.read_some(boost::asio::buffer(buffer), error);
            if (error) {
                // Sticky, so a close seen by replies() is still reported by at_eof(). A reset
                // counts as a close; would_block merely ends the loop.
                eof_ = eof_ || error == boost::asio::error::eof || error == boost::asio::error::connection_reset;
                break;
            }
            input_.append(buffer, n);
        }
        socket_.non_blocking(false);
    }

    local_socket socket_;
    std::string input_;
    bool eof_ = false;
};

inline qd::ClientMessage check(std::uint32_t serial)
{
    qd::ClientMessage m;
    m.set_tag(qd::ClientMessage::CHECK);
    m.set_serial(serial);
    return m;
}

inline qd::ClientMessage cancel(std::uint32_t serial)
{
    qd::ClientMessage m;
    m.set_tag(qd::ClientMessage::CANCEL);
    m.set_serial(serial);
    return m;
}

// A rule set of one rule whose action is `pass`.
inline qz::RuleSet pass_rule_set()
{
    qz::RuleSet rules;
    rules.add_rule()->mutable_action()->mutable_pass();
    return rules;
}

} // namespace qd::client::testing
