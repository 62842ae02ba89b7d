/*
 * Drives a stream server over real loopback and local sockets, with a derived front end that only
 * keeps the sockets it is handed. Client and server share one thread: a client's connect completes
 * against the listen backlog, and the server's handlers run only while run_until turns the
 * io_context. The tests therefore connect first, then run until the expected clients have arrived.
 * The captured log lines show which listeners were started and stopped, and in what order.
 */
#include "net/server.h"

#include "net/connection.h"

#include "net/test_log_capture.h"
#include "testing/own_address.h"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>

namespace qd::net::stream {
namespace {

namespace fs = boost::filesystem;
using tcp = boost::asio::ip::tcp;
using local = boost::asio::local::stream_protocol;
using qd::standin::reserved_port_t;
using testing::log_capture_t;

// Runs the handlers in slices of at most 5 ms and asks `done` between slices, on the same thread,
// so that the condition can read what the handlers write without a lock. The result is a last
// evaluation of `done`, so a condition met in the final slice still counts.
bool run_until(boost::asio::io_context& io, const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(2))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        // An io_context that ran out of work stays stopped, and run_for would then return without
        // running anything; restart clears that state.
        io.restart();
        io.run_for(std::chrono::milliseconds(5));
    }
    return done();
}

// Keeps every pointer handed on, so that the accepted sockets stay open and go on counting as live
// until the test ends.
class test_server_t final : public server_t {
public:
    explicit test_server_t(boost::asio::io_context& io) : server_t(io, "test") {}
    ~test_server_t() override = default;

    std::vector<std::shared_ptr<tcp_socket_t>> tcp_clients;
    std::vector<std::shared_ptr<local_socket_t>> local_clients;
    bool throw_next = false;

    void accept_client(const std::shared_ptr<tcp_socket_t>& socket) override
    {
        // The exchange clears the flag before the throw, so exactly one accept fails and the next
        // one is kept.
        if (std::exchange(throw_next, false))
            throw std::runtime_error("no client for you");
        tcp_clients.push_back(socket);
    }
    void accept_client(const std::shared_ptr<local_socket_t>& socket) override { local_clients.push_back(socket); }
};

tcp::endpoint v4(const char* address, unsigned short port) { return {boost::asio::ip::make_address_v4(address), port}; }

// Binds an acceptor to the IPv6 loopback on a port of the system's choice. The constructor opens,
// binds and listens, and throws when one of these fails, which is taken as having no IPv6.
bool have_ipv6()
{
    try {
        boost::asio::io_context io;
        tcp::acceptor probe(io, {boost::asio::ip::address_v6::loopback(), 0});
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// A directory of its own for each test's socket files. The tests declare it before their servers,
// so it is destroyed after them.
struct temp_dir_t {
    fs::path path = fs::temp_directory_path() / fs::unique_path("qd-net-%%%%%%%%");
    temp_dir_t() { fs::create_directories(path); }
    ~temp_dir_t()
    {
        // The overload with an error code is used because an exception leaving a destructor would
        // end the test program.
        boost::system::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

std::vector<std::string> notices(const log_capture_t& log) { return log.texts(cf_log_t::Notice); }

TEST(StreamServer, ListenersFollowTheWantedEndpoints)
{
    log_capture_t log;
    temp_dir_t dir;
    boost::asio::io_context io;
    test_server_t server(io);
    const reserved_port_t p1;
    const reserved_port_t p2;
    const bool v6 = have_ipv6();
    const reserved_port_t p6;
    const tcp::endpoint e6(boost::asio::ip::address_v6::loopback(), p6);
    const std::string sock = (dir.path / "milter.sock").string();

    // With this umask a plain bind would create the socket file without any rights for group and
    // others. The mode 0666 checked below can then only come from the server setting it itself.
    const mode_t old_umask = ::umask(077);
    server.configure({v4("127.0.0.10", p1), v4("127.0.0.2", p1), v4("127.0.0.1", p2)},
                     v6 ? std::vector<tcp::endpoint>{e6} : std::vector<tcp::endpoint>{}, {local::endpoint(sock)});
    ::umask(old_umask);

    std::vector<std::string> started = {"Starting test server at: 127.0.0.1:" + std::to_string(p2),
                                        "Starting test server at: 127.0.0.2:" + std::to_string(p1),
                                        "Starting test server at: 127.0.0.10:" + std::to_string(p1)};
    if (v6)
        started.push_back("Starting test server at: [::1]:" + std::to_string(p6));
    started.push_back("Starting test server at: " + sock);
    EXPECT_EQ(notices(log), started);

    struct stat st {};
    ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0666u);

    // Every listener accepts; TCP connections come with TCP_NODELAY.
    tcp::socket c1(io), c6(io);
    local::socket cl(io);
    c1.connect(v4("127.0.0.2", p1));
    if (v6)
        c6.connect(e6);
    cl.connect(local::endpoint(sock));
    // The listeners were bound by configure, so the connects above succeed before any handler has
    // run. One TCP client is expected from c1 and a second from c6 where IPv6 exists.
    ASSERT_TRUE(run_until(
        io, [&] { return server.tcp_clients.size() == (v6 ? 2u : 1u) && server.local_clients.size() == 1u; }));
    tcp::no_delay no_delay;
    server.tcp_clients[0]->get_option(no_delay);
    EXPECT_TRUE(no_delay.value());
    // A local connection is named after the listening path, a TCP one after
    // the peer.
    // (The connections own the sockets from here to the end of the test.)
    const auto local_connection = std::make_shared<local_connection_t>(server.local_clients[0]);
    EXPECT_EQ(local_connection->endpoint(), sock);
    std::vector<std::shared_ptr<tcp_connection_t>> tcp_connections;
    // A set, so that the comparison does not depend on which listener's accept ran first.
    std::set<std::string> peers;
    for (const auto& socket : server.tcp_clients) {
        tcp_connections.push_back(std::make_shared<tcp_connection_t>(socket));
        peers.insert(tcp_connections.back()->endpoint());
    }
    std::set<std::string> expected_peers = {c1.local_endpoint().address().to_string() + ":" +
                                            std::to_string(c1.local_endpoint().port())};
    if (v6)
        expected_peers.insert("[::1]:" + std::to_string(c6.local_endpoint().port()));
    EXPECT_EQ(peers, expected_peers);

    // The same lists in another order and with repeats change nothing.
    log.clear();
    server.configure({v4("127.0.0.1", p2), v4("127.0.0.10", p1), v4("127.0.0.2", p1), v4("127.0.0.1", p2)},
                     v6 ? std::vector<tcp::endpoint>{e6, e6} : std::vector<tcp::endpoint>{},
                     {local::endpoint(sock), local::endpoint(sock)});
    EXPECT_TRUE(log.lines().empty());

    // One endpoint dropped, one added: one Stopping line, then one Starting
    // line; the connection accepted through the dropped one stays open.
    const reserved_port_t p3;
    server.configure({v4("127.0.0.1", p2), v4("127.0.0.10", p1), v4("127.0.0.1", p3)},
                     v6 ? std::vector<tcp::endpoint>{e6} : std::vector<tcp::endpoint>{}, {local::endpoint(sock)});
    EXPECT_EQ(notices(log), (std::vector<std::string>{"Stopping test server at: 127.0.0.2:" + std::to_string(p1),
                                                      "Starting test server at: 127.0.0.1:" + std::to_string(p3)}));
    std::vector<tcp::endpoint> listening{v4("127.0.0.10", p1), v4("127.0.0.1", p3), v4("127.0.0.1", p2)};
    std::sort(listening.begin(), listening.end());
    EXPECT_EQ(server.ipv4_endpoints(), listening);
    EXPECT_TRUE(server.tcp_clients[0]->is_open());
    boost::asio::write(c1, boost::asio::buffer("x", 1));
    char c = 0;
    boost::asio::read(*server.tcp_clients[0], boost::asio::buffer(&c, 1));
    EXPECT_EQ(c, 'x');
    tcp::socket refused(io);
    boost::system::error_code error;
    refused.connect(v4("127.0.0.2", p1), error);
    EXPECT_TRUE(error);

    // Empty lists stop a group; stop removes the socket file, a second stop
    // does nothing.
    log.clear();
    server.configure({v4("127.0.0.1", p2)}, {}, {local::endpoint(sock)});
    EXPECT_EQ(notices(log).size(), v6 ? 3u : 2u);
    log.clear();
    server.stop();
    EXPECT_EQ(notices(log), (std::vector<std::string>{"Stopping test server at: 127.0.0.1:" + std::to_string(p2),
                                                      "Stopping test server at: " + sock}));
    EXPECT_FALSE(fs::exists(fs::symlink_status(sock)));
    log.clear();
    server.stop();
    EXPECT_TRUE(log.lines().empty());
}

TEST(StreamServer, LocalPathIsReplacedOnlyWhenItIsASocket)
{
    log_capture_t log;
    temp_dir_t dir;
    boost::asio::io_context io;
    const std::string stale = (dir.path / "stale.sock").string();
    {
        // Closing an acceptor does not remove the file its bind created, so this block leaves a
        // socket file behind that nobody listens on.
        local::acceptor left_behind(io, local::endpoint(stale));
    }
    ASSERT_TRUE(fs::exists(stale));

    test_server_t server(io);
    // A bare bind to a path that already exists fails, so this succeeds only if the leftover file
    // is removed first.
    server.configure({}, {}, {local::endpoint(stale)});
    local::socket client(io);
    client.connect(local::endpoint(stale));
    EXPECT_TRUE(run_until(io, [&] { return server.local_clients.size() == 1; }));

    // A regular file, and a symbolic link to a socket, are left alone.
    const std::string file = (dir.path / "file").string();
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before any server looks at it.
    std::ofstream(file) << "keep me";
    const std::string link = (dir.path / "link.sock").string();
    fs::create_symlink(stale, link);
    // Each path gets a fresh server, so an empty endpoint list afterwards shows that the failed
    // start left no listener behind.
    for (const auto& path : {file, link}) {
        test_server_t other(io);
        EXPECT_THROW(other.configure({}, {}, {local::endpoint(path)}), fs::filesystem_error) << path;
        EXPECT_TRUE(other.local_endpoints().empty());
    }
    std::ifstream in(file);
    std::string kept;
    std::getline(in, kept);
    EXPECT_EQ(kept, "keep me");
    EXPECT_TRUE(fs::is_symlink(link));

    // A socket file that someone else put at the path after the bind is not
    // removed by stop.
    fs::remove(stale);
    {
        // This bind creates a new socket file under the old name, so the server's path now leads
        // to a file that it did not create.
        local::acceptor intruder(io, local::endpoint(stale));
    }
    server.stop();
    EXPECT_TRUE(fs::exists(fs::symlink_status(stale)));
}

// A socket file that a live listener serves is neither removed nor taken
// over: the second listener fails with "address in use".
TEST(StreamServer, LiveLocalSocketIsLeftAlone)
{
    log_capture_t log;
    temp_dir_t dir;
    boost::asio::io_context io;
    const std::string path = (dir.path / "live.sock").string();
    test_server_t first(io);
    first.configure({}, {}, {local::endpoint(path)});

    test_server_t second(io);
    try {
        // The first server's handlers have not run yet, but its listen backlog already takes
        // connections, so the path can be seen to be live.
        second.configure({}, {}, {local::endpoint(path)});
        FAIL() << "second listener started";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), boost::system::errc::make_error_code(boost::system::errc::address_in_use));
        // A search backwards from position 0 can match only at the start, so this tests the prefix
        // and leaves the rest of the message open.
        EXPECT_EQ(std::string(e.what()).rfind("address in use", 0), 0u) << e.what();
    }
    EXPECT_TRUE(second.local_endpoints().empty());
    local::socket client(io);
    client.connect(local::endpoint(path));
    // The second one's probe, then the client.
    EXPECT_TRUE(run_until(io, [&] { return first.local_clients.size() == 2; }));
    EXPECT_TRUE(second.local_clients.empty());
}

TEST(StreamServer, BindConflictFailsTheConfigurationAndKeepsEarlierListeners)
{
    log_capture_t log;
    boost::asio::io_context io;
    // Port 0 lets the system pick a free port, and the acceptor holds it for the whole test, so a
    // second bind to it must fail.
    tcp::acceptor taken(io, v4("127.0.0.1", 0));
    const auto busy = taken.local_endpoint();
    const reserved_port_t p1;

    test_server_t server(io);
    try {
        server.configure({v4("127.0.0.1", p1), busy}, {}, {});
        FAIL() << "bind succeeded";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), boost::asio::error::address_in_use);
        EXPECT_EQ(std::string(e.what()).rfind("bind: ", 0), 0u) << e.what();
    }
    // Endpoints start in order: the one before the busy one stays.
    const auto expected =
        p1 < busy.port() ? std::vector<tcp::endpoint>{v4("127.0.0.1", p1)} : std::vector<tcp::endpoint>{};
    // Both endpoints have the same address, so the port decides. With p1 at 40000 and the busy
    // port at 41000, p1 is started before the throw and stays; the other way round, the busy one
    // throws first and nothing is started.
    EXPECT_EQ(server.ipv4_endpoints(), expected);
}

TEST(StreamServer, AcceptErrorsBackOffAndAcceptingGoesOn)
{
    log_capture_t log;
    boost::asio::io_context io;
    test_server_t server(io);
    const reserved_port_t port;
    server.configure({v4("127.0.0.1", port)}, {}, {});

    // A failing client does not stop the listener.
    server.throw_next = true;
    tcp::socket first(io);
    first.connect(v4("127.0.0.1", port));
    tcp::socket second(io);
    second.connect(v4("127.0.0.1", port));
    // Two connections were made but only one client is kept: the first was given up when
    // accept_client threw, and the second shows that the listener went on.
    ASSERT_TRUE(run_until(io, [&] { return server.tcp_clients.size() == 1; }));
    EXPECT_EQ(log.count(cf_log_t::Error, "test acceptor: 127.0.0.1:" + std::to_string(port) + ": no client for you"),
              1u);

    // Out of descriptors: both Error lines, then accepting resumes once
    // descriptors are available again.
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' runtime needs descriptors of its own to check the
    // logging code (it probes memory through a pipe) and reports a false
    // error when there are none.
    GTEST_SKIP() << "descriptor exhaustion under sanitizers";
#endif
    // Opened and connected while descriptors are still to be had. The connection then waits in the
    // listen backlog until the server manages to accept it.
    tcp::socket third(io);
    third.connect(v4("127.0.0.1", port));
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // dup returns the lowest free number, so every number below it is in use. If it returns 12, a
    // limit of 12 allows numbers up to 11 only, and the next accept finds none.
    const int probe = ::dup(0);
    ASSERT_GE(probe, 0);
    ::close(probe);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(probe); // every descriptor from here on fails
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    // The outcome is kept and the old limit restored before it is asserted, because a failing
    // ASSERT leaves the function at once and would leave the tight limit to the tests that follow.
    const bool failed = run_until(io, [&] { return log.count(cf_log_t::Error, "test server: ") > 0; });
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(failed);
    // The number of retries during the shortage depends on timing, so the two counts are compared
    // with each other and not with a fixed number.
    EXPECT_EQ(log.count(cf_log_t::Error, "test acceptor: 127.0.0.1:" + std::to_string(port) + ": Too many open files"),
              log.count(cf_log_t::Error, "test server: Too many open files"));
    // The second client plus the third, whose connection outlasted the shortage in the backlog.
    EXPECT_TRUE(run_until(io, [&] { return server.tcp_clients.size() == 2; }));
    server.stop();
}

} // namespace
} // namespace qd::net::stream
