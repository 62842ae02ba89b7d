// Test support: a connection that records what an endpoint writes; a stream
// server on a loopback TCP port (bound to port 0) and
// on a local socket in a temporary directory, which hands every accepted
// connection to a test's function; and a runner for peer programs that
// serves the event loop while the program runs.
#pragma once

#include "net/connection.h"
#include "net/server.h"

#include <boost/asio/io_context.hpp>
#include <boost/filesystem.hpp>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <memory>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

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

struct temp_dir_t {
    fs::path path = fs::temp_directory_path() / fs::unique_path("qd-frontend-%%%%%%%%");
    temp_dir_t() { fs::create_directories(path); }
    ~temp_dir_t()
    {
        boost::system::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

class test_listener_t final : public net::stream::server_t {
public:
    using on_connection_t = std::function<void(std::shared_ptr<net::stream::basic_connection_t>)>;

    test_listener_t(boost::asio::io_context& io, const fs::path& dir, on_connection_t on_connection)
        : server_t(io, "test"), on_connection_(std::move(on_connection)), path_((dir / "test.sock").string())
    {
        // The listener keeps the endpoint it was given, not the bound one:
        // take a port the system picked (bind to 0), then listen on it.
        for (int attempt = 0;; ++attempt) {
            port_ = free_port(io);
            try {
                configure({tcp_endpoint_t(boost::asio::ip::address_v4::loopback(), port_)}, {},
                          {local_endpoint_t(path_)});
                return;
            } catch (const boost::system::system_error&) {
                if (attempt == 5)
                    throw;
            }
        }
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
    static unsigned short free_port(boost::asio::io_context& io)
    {
        boost::asio::ip::tcp::acceptor probe(io, tcp_endpoint_t(boost::asio::ip::address_v4::loopback(), 0));
        return probe.local_endpoint().port();
    }

    on_connection_t on_connection_;
    std::string path_;
    unsigned short port_ = 0;
};

struct run_result_t {
    int status = -1; // exit status, or -1 when the program did not exit normally
    std::string out;
    std::string err;
};

inline std::string read_file(const fs::path& path)
{
    std::ifstream in(path.string(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs `args` with `input` on its standard input, serving `io` until it
// exits (killed after 30 s).
inline run_result_t run_program(boost::asio::io_context& io, const fs::path& dir, const std::vector<std::string>& args,
                                const std::string& input)
{
    const fs::path in_path = dir / "stdin";
    const fs::path out_path = dir / "stdout";
    const fs::path err_path = dir / "stderr";
    std::ofstream(in_path.string(), std::ios::binary) << input;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    run_result_t result;
    if (spawned != 0)
        return result;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        io.restart();
        io.run_for(std::chrono::milliseconds(2));
    }
    // Let the server side see what the peer's exit left behind.
    io.restart();
    io.poll();
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    return result;
}

} // namespace qd::frontends::testing
