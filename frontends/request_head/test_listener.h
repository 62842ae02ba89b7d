// Test support: a connection that records what an endpoint writes; a stream
// server on a loopback TCP port of its own (testing/own_address.h) and on
// a local socket in a temporary directory, which hands every accepted
// connection to a test's function; and a runner for peer programs that
// serves the event loop while the program runs.
#pragma once

#include "net/connection.h"
#include "net/server.h"
#include "testing/child_process.h"
#include "testing/own_address.h"
#include "testing/test_files.h"

#include <boost/asio/io_context.hpp>
#include <boost/filesystem.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qd::frontends::testing {

namespace fs = boost::filesystem;

// Records what the endpoint writes and plays the connection's callbacks;
// never touches a socket.
class fake_connection_t final : public net::stream::basic_connection_t {
public:
    std::string wire;
    std::size_t closes = 0;
    bool open = true;
    std::weak_ptr<delegate_t> delegate;

    void start(const std::weak_ptr<delegate_t>& d) override { delegate = d; }
    void close() override
    {
        ++closes;
        open = false;
    }
    std::string endpoint() const override { return open ? "fake:783" : "no binding"; }
    void write(const char* data, std::size_t size) override
    {
        if (open)
            wire.append(data, size);
    }
    void write_packet(char, const char*, std::size_t) override { wire += "<packet>"; }

    // As the connection does: the endpoint is held for each call.
    void feed(const std::string& bytes)
    {
        if (auto d = delegate.lock())
            d->on_data(bytes.data(), bytes.size());
    }
    void eof()
    {
        if (auto d = delegate.lock())
            d->on_eof();
    }
    void sent()
    {
        if (auto d = delegate.lock())
            d->on_sent();
    }
    void error(const boost::system::error_code& e)
    {
        if (auto d = delegate.lock())
            d->on_error(e);
    }
};

struct temp_dir_t : standin::temp_dir_t {
    temp_dir_t() : standin::temp_dir_t("qd-frontend-") {}
};

class test_listener_t final : public net::stream::server_t {
public:
    using on_connection_t = std::function<void(std::shared_ptr<net::stream::basic_connection_t>)>;

    test_listener_t(boost::asio::io_context& io, const fs::path& dir, on_connection_t on_connection)
        : server_t(io, "test"), on_connection_(std::move(on_connection)), path_((dir / "test.sock").string())
    {
        configure({tcp_endpoint_t(boost::asio::ip::address_v4::loopback(), port_)}, {}, {local_endpoint_t(path_)});
    }
    ~test_listener_t() override { stop(); }

    unsigned short port() const { return port_; }
    const std::string& path() const { return path_; }

    void accept_client(const std::shared_ptr<tcp_socket_t>& socket) override
    {
        on_connection_(std::make_shared<net::stream::tcp_connection_t>(socket));
    }
    void accept_client(const std::shared_ptr<local_socket_t>& socket) override
    {
        on_connection_(std::make_shared<net::stream::local_connection_t>(socket));
    }

private:
    on_connection_t on_connection_;
    std::string path_;
    standin::reserved_port_t port_;
};

// `status` is the exit status, 128 + the signal when a signal ended the
// program, or standin::child_not_started.
using run_result_t = standin::child_result_t;

// Runs `args` with `input` on its standard input, serving `io` until it
// exits (killed after 30 s). `dir` is unused: the output stays in memory.
inline run_result_t run_program(boost::asio::io_context& io, const fs::path& /*dir*/,
                                const std::vector<std::string>& args, const std::string& input)
{
    const auto serve = [&io] {
        io.restart();
        io.run_for(std::chrono::milliseconds(2));
    };
    run_result_t result = standin::run_child(
        args, standin::child_options_t().with_input(input).with_timeout(std::chrono::seconds(30)).with_idle(serve));
    // Let the server side see what the peer's exit left behind.
    io.restart();
    io.poll();
    return result;
}

} // namespace qd::frontends::testing
