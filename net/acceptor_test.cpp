// The listener's accept path: what an accepted socket is like when it
// reaches the delegate, and bursts larger than one turn's share.
#include "net/acceptor.h"

#include "net/test_log_capture.h"
#include "testing/own_address.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <type_traits>
#include <vector>

namespace qd::net::stream {
namespace {

namespace fs = boost::filesystem;
using tcp = boost::asio::ip::tcp;
using local = boost::asio::local::stream_protocol;
using qd::standin::reserved_port_t;

template <typename Protocol>
class recording_delegate_t : public acceptor_t<Protocol>::delegate_t {
public:
    std::vector<std::shared_ptr<typename Protocol::socket>> accepted;
    int errors = 0;

    void on_accept_error(const boost::system::error_code&) override { ++errors; }
    void on_accept(const std::shared_ptr<typename Protocol::socket>& socket) override { accepted.push_back(socket); }
};

bool run_until(boost::asio::io_context& io, const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        io.restart();
        io.run_for(std::chrono::milliseconds(5));
    }
    return done();
}

template <typename Socket>
void expect_ready_for_the_loop(Socket& socket)
{
    const int fd = socket.native_handle();
    EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(socket.non_blocking()) << "the I/O library knows it and sets nothing again";
    // A read with nothing to read must not wait.
    char byte;
    boost::system::error_code error;
    socket.read_some(boost::asio::buffer(&byte, 1), error);
    EXPECT_EQ(error, boost::asio::error::would_block);
}

struct temp_dir_t {
    fs::path path = fs::temp_directory_path() / fs::unique_path("qd-acceptor-%%%%%%%%");
    temp_dir_t() { fs::create_directories(path); }
    ~temp_dir_t()
    {
        boost::system::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

// Connects `count` clients before the loop runs, so that all of them wait
// in the backlog at once, and serves the loop until each is accepted.
template <typename Protocol>
void accept_burst(const typename Protocol::endpoint& at, std::size_t count)
{
    testing::log_capture_t log;
    boost::asio::io_context io;
    recording_delegate_t<Protocol> delegate;
    auto acceptor = std::make_shared<acceptor_t<Protocol>>(io, "test");
    acceptor->start(at, &delegate);
    std::vector<typename Protocol::socket> clients;
    for (std::size_t i = 0; i < count; ++i) {
        clients.emplace_back(io);
        clients.back().connect(at);
    }
    ASSERT_TRUE(run_until(io, [&] { return delegate.accepted.size() == count; }))
        << delegate.accepted.size() << " of " << count;
    EXPECT_EQ(delegate.errors, 0);
    for (const auto& socket : delegate.accepted) {
        expect_ready_for_the_loop(*socket);
        if constexpr (std::is_same_v<Protocol, tcp>) {
            tcp::no_delay nodelay;
            socket->get_option(nodelay);
            EXPECT_TRUE(nodelay.value());
        }
    }
    acceptor->stop();
}

TEST(StreamAcceptor, SocketsArriveNonBlockingAndCloseOnExec)
{
    // More than one turn takes (and fewer than the backlog holds): the rest
    // follow in a later turn, without another connection to wake the
    // listener.
    const std::size_t burst = acceptor_t<tcp>::accepts_per_turn + 5;
    static_assert(acceptor_t<tcp>::accepts_per_turn + 5 < acceptor_t<tcp>::backlog);
    const reserved_port_t port;
    accept_burst<tcp>(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port), burst);
    temp_dir_t dir;
    accept_burst<local>(local::endpoint((dir.path / "test.sock").string()), burst);
}

TEST(StreamAcceptor, StopEndsAccepting)
{
    testing::log_capture_t log;
    boost::asio::io_context io;
    recording_delegate_t<tcp> delegate;
    const reserved_port_t port;
    const tcp::endpoint at(boost::asio::ip::address_v4::loopback(), port);
    auto acceptor = std::make_shared<tcp_acceptor_t>(io, "test");
    acceptor->start(at, &delegate);
    tcp::socket first(io);
    first.connect(at);
    ASSERT_TRUE(run_until(io, [&] { return delegate.accepted.size() == 1; }));
    acceptor->stop();
    tcp::socket late(io);
    boost::system::error_code error;
    late.connect(at, error);
    EXPECT_TRUE(error) << "nothing listens after stop";
    io.restart();
    io.run_for(std::chrono::milliseconds(20));
    EXPECT_EQ(delegate.accepted.size(), 1u);
    EXPECT_EQ(delegate.errors, 0);
}

} // namespace
} // namespace qd::net::stream
