// Test support for the clients over the rules engine that answer one request
// per connection: a scripted stand-in for the rules engine, a real local
// socket pair whose one end is a stream connection and whose other end plays
// the peer, and a started client on such a pair.
#pragma once

#include "framework/burst_log.h"
#include "net/connection.h"
#include "net/test_log_capture.h"
#include "rules/engine.h"
#include "rules/processing.h"
#include "rules/task.h"
#include "rules/test_host.h"
#include "rules/test_scripted_engine.h"

#include "ostk_client_ipc.pb.h"

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/optional.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qd::frontends::testing {

using rules::testing::scripted_engine_t;

// A connected pair of local sockets on `io`: `connection` is the daemon's
// side, `peer` the client program's.
class socket_pair_t {
public:
    using protocol_t = boost::asio::local::stream_protocol;

    explicit socket_pair_t(boost::asio::io_service& io) : io_(io), peer_(io)
    {
        auto socket = std::make_shared<protocol_t::socket>(io);
        boost::asio::local::connect_pair(*socket, peer_);
        connection = std::make_shared<net::stream::local_connection_t>(socket);
    }

    std::shared_ptr<net::stream::local_connection_t> connection;

    // Writes `bytes` from the peer (small enough for the socket buffer) and
    // then, when `half_close`, shuts the peer's sending side.
    void send(const std::string& bytes, bool half_close)
    {
        boost::asio::write(peer_, boost::asio::buffer(bytes));
        if (half_close)
            peer_.shutdown(protocol_t::socket::shutdown_send);
    }

    // Serves `io` until `done` holds or a generous deadline passes.
    void run_until(const std::function<bool()>& done)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            io_.restart();
            io_.run_one_for(std::chrono::milliseconds(20));
        }
    }

    // Everything the peer receives until the daemon closes the connection,
    // serving `io` meanwhile; nullopt when it is not closed in time.
    boost::optional<std::string> read_to_close()
    {
        std::string received;
        bool closed = false;
        std::function<void()> read_more;
        char buffer[4096];
        read_more = [&] {
            peer_.async_read_some(boost::asio::buffer(buffer),
                                  [&](const boost::system::error_code& error, std::size_t n) {
                                      received.append(buffer, n);
                                      if (error)
                                          closed = true;
                                      else
                                          read_more();
                                  });
        };
        read_more();
        run_until([&] { return closed; });
        if (!closed) {
            peer_.cancel();
            io_.restart();
            io_.poll();
            return boost::none;
        }
        return received;
    }

    // Serves whatever is ready and reports whether the peer has bytes or an
    // end of stream waiting; used to check that nothing was written.
    std::size_t available()
    {
        io_.restart();
        io_.poll();
        return peer_.available();
    }

private:
    boost::asio::io_service& io_;
    protocol_t::socket peer_;
};

// Leaves `rules` as the reduced rule set, and `changed`, when set, as the
// message the rules changed.
inline std::function<void(rules::processing_task_data_t&)> reduce_to(const std::string& rules,
                                                                     const std::string& changed = {})
{
    return [=](rules::processing_task_data_t& task) {
        task.rule_set.emplace(rules::testing::parse_rules(rules));
        if (!changed.empty())
            task.message = changed;
    };
}

// A client of `Protocol` (which names client_t and endpoint_t, builds
// requests with `request(command, headers)` and says in `half_close`
// whether its peer ends a request by closing its sending side), started
// with `rules` on a socket pair over a scripted engine; the stopped callback
// counts its calls in `stopped`.
template <typename Protocol>
struct client_fixture_t {
    using client_t = typename Protocol::client_t;
    using endpoint_t = typename Protocol::endpoint_t;

    net::testing::log_capture_t log;
    scripted_engine_t engine;
    socket_pair_t pair{engine.host.io_service};
    std::shared_ptr<endpoint_t> ipc = std::make_shared<endpoint_t>(pair.connection);
    std::shared_ptr<client_t> client;
    std::size_t stopped = 0;

    explicit client_fixture_t(const std::string& rules = "", bool block_unchecked = false)
    {
        // The requests' warning and error lines go through burst logs of the
        // process: a test must not find them used up by the tests before it.
        cf_burst_log_t::forget_all_bursts();
        client =
            std::make_shared<client_t>(ipc, engine.processor(), rules::testing::parse_rules(rules), ot::ScanOptions());
        client->set_block_unchecked(block_unchecked);
        client->start([this](std::shared_ptr<client_t> c) {
            EXPECT_EQ(c, client);
            ++stopped;
        });
    }

    // The peer writes its request, and the processing starts.
    void send(const std::string& command, const std::string& headers = "")
    {
        pair.send(Protocol::request(command, headers), Protocol::half_close);
        pair.run_until([this] { return engine.running(); });
        ASSERT_TRUE(engine.running());
    }
    // Ends the processing and returns what the peer reads up to the close.
    std::string answer()
    {
        EXPECT_TRUE(engine.finish());
        return pair.read_to_close().value_or("(not closed)");
    }
};

} // namespace qd::frontends::testing
