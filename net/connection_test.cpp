#include "net/connection.h"

#include "net/socket_read.h"

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace qd::net::stream {
namespace {

using local = boost::asio::local::stream_protocol;
using tcp = boost::asio::ip::tcp;

class recorder_t final : public basic_connection_t::delegate_t {
public:
    std::vector<std::string> chunks;
    std::size_t sent = 0, eofs = 0;
    std::vector<boost::system::error_code> errors;
    std::function<void(const std::string&)> on_chunk;
    std::function<void()> on_all_sent;

    void on_sent() override
    {
        ++sent;
        if (on_all_sent)
            on_all_sent();
    }
    void on_error(const boost::system::error_code& error) override { errors.push_back(error); }
    void on_data(const char* data, std::size_t size) override
    {
        chunks.emplace_back(data, size);
        if (on_chunk)
            on_chunk(chunks.back());
    }
    void on_eof() override { ++eofs; }
    bool awaits_peer() const override { return awaits; }
    bool head_pending() const override { return head; }
    bool awaits = true;
    bool head = false;

    std::string received() const
    {
        std::string all;
        for (const auto& c : chunks)
            all += c;
        return all;
    }
};

// Runs the loop until `done` holds or two seconds pass.
bool run_until(boost::asio::io_context& io, const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        io.restart();
        io.run_for(std::chrono::milliseconds(5));
    }
    return done();
}

struct pair_t {
    boost::asio::io_context io;
    std::shared_ptr<local::socket> ours = std::make_shared<local::socket>(io);
    local::socket peer{io};
    std::shared_ptr<recorder_t> recorder = std::make_shared<recorder_t>();
    std::shared_ptr<local_connection_t> connection;

    pair_t()
    {
        boost::asio::local::connect_pair(*ours, peer);
        connection = std::make_shared<local_connection_t>(ours);
        connection->start(recorder);
    }
    std::string read_peer(std::size_t n)
    {
        std::string out(n, '\0');
        boost::asio::read(peer, boost::asio::buffer(out));
        return out;
    }
};

// A TCP connection over loopback: the peer's socket and ours, accepted
// from a listener that reports the bytes still queued, as the daemon's do.
struct tcp_pair_t {
    boost::asio::io_context io;
    tcp::acceptor acceptor{io};
    tcp::socket client{io};
    std::shared_ptr<tcp::socket> accepted = std::make_shared<tcp::socket>(io);
    std::shared_ptr<recorder_t> recorder = std::make_shared<recorder_t>();
    std::shared_ptr<tcp_connection_t> connection;

    tcp_pair_t()
    {
        acceptor.open(tcp::v4());
        ask_for_queued_bytes(acceptor);
        acceptor.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        acceptor.listen();
        client.connect(acceptor.local_endpoint());
        acceptor.accept(*accepted);
        connection = std::make_shared<tcp_connection_t>(accepted);
        connection->start(recorder);
    }
};

TEST(StreamConnection, RepliesWrittenInOneCallbackLeaveInOneWrite)
{
    pair_t p;
    p.recorder->on_chunk = [&](const std::string&) {
        p.connection->write_packet('c', nullptr, 0);
        p.connection->write_packet('h', "X\0y\0", 4);
        p.connection->write("raw", 3);
    };
    boost::asio::write(p.peer, boost::asio::buffer("go", 2));
    ASSERT_TRUE(run_until(p.io, [&] { return p.recorder->sent == 1; }));
    EXPECT_EQ(p.connection->write_count(), 1u);
    EXPECT_EQ(p.read_peer(17), std::string("\0\0\0\x01"
                                           "c"
                                           "\0\0\0\x05"
                                           "hX\0y\0"
                                           "raw",
                                           17));
    EXPECT_EQ(p.connection->output_size(), 0u);
}

// The verdict of a milter message comes from a completion handler, not from
// on_data: a header change and the accept written there must still leave in
// one socket write, or a peer with delayed acknowledgements stalls on the
// second segment.
TEST(StreamConnection, RepliesOfOneHandlerLeaveInOneTcpWrite)
{
    tcp_pair_t pair;
    auto& io = pair.io;
    auto& client = pair.client;
    const auto& recorder = pair.recorder;
    const auto& connection = pair.connection;
    boost::asio::post(io, [&] {
        connection->write_packet('h', "X-A\0b\0", 6);
        connection->write_packet('m',
                                 "\0\0\0\x01"
                                 "C\0\0",
                                 7);
        connection->write_packet('a', nullptr, 0);
    });
    ASSERT_TRUE(run_until(io, [&] { return recorder->sent == 1; }));
    EXPECT_EQ(connection->write_count(), 1u);
    std::string got(28, '\0');
    boost::asio::read(client, boost::asio::buffer(got));
    EXPECT_EQ(got, std::string("\0\0\0\x07"
                               "hX-A\0b\0"
                               "\0\0\0\x08"
                               "m\0\0\0\x01"
                               "C\0\0"
                               "\0\0\0\x01"
                               "a",
                               28));
}

// While one write is blocked on a full socket, any number of further writes
// wait and then leave together in the next single write, in call order.
TEST(StreamConnection, WritesDuringARunningWriteAreJoinedIntoTheNext)
{
    pair_t p;
    const std::string big(1024 * 1024, 'b');
    p.connection->write(big.data(), big.size());
    p.io.restart();
    p.io.run_for(std::chrono::milliseconds(20));
    ASSERT_EQ(p.connection->write_count(), 1u);
    ASSERT_GT(p.connection->output_size(), 0u) << "the first write is expected to be still running";
    p.connection->write_packet('h', "N\0v\0", 4);
    p.connection->write("raw", 3);
    p.connection->write_packet('a', nullptr, 0);
    std::string got;
    p.peer.non_blocking(true);
    ASSERT_TRUE(run_until(p.io, [&] {
        char buffer[65536];
        boost::system::error_code error;
        for (std::size_t n; (n = p.peer.read_some(boost::asio::buffer(buffer), error)), !error;)
            got.append(buffer, n);
        return p.recorder->sent == 1 && got.size() == big.size() + 17;
    }));
    EXPECT_EQ(p.connection->write_count(), 2u);
    EXPECT_EQ(got.substr(0, big.size()), big);
    EXPECT_EQ(got.substr(big.size()), std::string("\0\0\0\x05"
                                                  "hN\0v\0"
                                                  "raw"
                                                  "\0\0\0\x01"
                                                  "a",
                                                  17));
}

// A read that gets no reply (ABORT, macros, part of a body chunk) is
// acknowledged at once: an MTA with Nagle's algorithm on holds its next frame
// until then. After an answered exchange Linux is in delayed-ACK mode again.
// While the endpoint owes a reply (a verdict being made), that reply will
// carry the acknowledgement and the peer sends nothing before it.
TEST(StreamConnection, TcpReadWithoutReplyIsAcknowledgedAtOnceUnlessAReplyIsOwed)
{
    for (const bool awaits_peer : {true, false}) {
        SCOPED_TRACE(awaits_peer ? "awaiting the peer" : "a reply owed");
        boost::asio::io_context io;
        tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        tcp::socket client(io);
        client.connect(acceptor.local_endpoint());
        client.set_option(tcp::no_delay(true));
        auto accepted = std::make_shared<tcp::socket>(io);
        acceptor.accept(*accepted);
        accepted->set_option(tcp::no_delay(true));
        auto recorder = std::make_shared<recorder_t>();
        auto connection = std::make_shared<tcp_connection_t>(accepted);
        recorder->on_chunk = [&](const std::string& chunk) {
            if (chunk == "q")
                connection->write("r", 1);
            else
                recorder->awaits = awaits_peer;
        };
        connection->start(recorder);
        auto quick_ack = [&] {
            int value = -1;
            socklen_t size = sizeof value;
            ::getsockopt(accepted->native_handle(), IPPROTO_TCP, TCP_QUICKACK, &value, &size);
            return value;
        };
        char reply = 0;
        for (int i = 0; i < 3; ++i) {
            boost::asio::write(client, boost::asio::buffer("q", 1));
            ASSERT_TRUE(run_until(io, [&] { return recorder->sent == std::size_t(i + 1); }));
            boost::asio::read(client, boost::asio::buffer(&reply, 1));
        }
        ASSERT_EQ(quick_ack(), 0);
        boost::asio::write(client, boost::asio::buffer("n", 1));
        ASSERT_TRUE(run_until(io, [&] { return recorder->chunks.size() == 4; }));
        EXPECT_EQ(quick_ack(), awaits_peer ? 1 : 0);
        EXPECT_EQ(connection->write_count(), 3u);
    }
}

TEST(StreamConnection, LargeInputArrivesInBoundedChunksThenOneEof)
{
    pair_t p;
    std::string big(10000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7);
    boost::asio::write(p.peer, boost::asio::buffer(big));
    p.peer.shutdown(local::socket::shutdown_send);
    ASSERT_TRUE(run_until(p.io, [&] { return p.recorder->eofs > 0; }));
    EXPECT_EQ(p.recorder->received(), big);
    for (const auto& chunk : p.recorder->chunks) {
        EXPECT_GE(chunk.size(), 1u);
        EXPECT_LE(chunk.size(), local_connection_t::max_chunk_size);
    }
    p.io.restart();
    p.io.run_for(std::chrono::milliseconds(20));
    EXPECT_EQ(p.recorder->eofs, 1u);
    EXPECT_TRUE(p.recorder->errors.empty());
    // Writing still works after the peer's half-close.
    p.connection->write("ok", 2);
    EXPECT_TRUE(run_until(p.io, [&] { return p.recorder->sent == 1; }));
    EXPECT_EQ(p.read_peer(2), "ok");
}

// After a read that leaves the socket empty the next one waits for
// readiness without trying the socket; an end of file that came with the
// last bytes raises no readiness of its own and must still be seen, and a
// command sent after a reply must still wake the wait.
TEST(StreamConnection, EndOfFileWithTheLastBytesAndLaterCommandsAreSeen)
{
    struct case_t {
        const char* label;
        bool tcp;
        bool end_with_bytes;
    };
    const case_t cases[] = {
        {"tcp, end of file with the bytes", true, true},
        {"tcp, end of file after a reply", true, false},
        {"local, end of file with the bytes", false, true},
        {"local, end of file after a reply", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        boost::asio::io_context io;
        auto recorder = std::make_shared<recorder_t>();
        std::shared_ptr<basic_connection_t> connection;
        tcp::socket tcp_peer(io);
        local::socket local_peer(io);
        tcp::acceptor acceptor(io);
        if (c.tcp) {
            acceptor.open(tcp::v4());
            ask_for_queued_bytes(acceptor);
            acceptor.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
            acceptor.listen();
            tcp_peer.connect(acceptor.local_endpoint());
            auto accepted = std::make_shared<tcp::socket>(io);
            acceptor.accept(*accepted);
            connection = std::make_shared<tcp_connection_t>(accepted);
        } else {
            auto ours = std::make_shared<local::socket>(io);
            boost::asio::local::connect_pair(*ours, local_peer);
            connection = std::make_shared<local_connection_t>(ours);
        }
        const auto send = [&](const std::string& bytes) {
            if (c.tcp)
                boost::asio::write(tcp_peer, boost::asio::buffer(bytes));
            else
                boost::asio::write(local_peer, boost::asio::buffer(bytes));
        };
        const auto end = [&] {
            if (c.tcp)
                tcp_peer.shutdown(tcp::socket::shutdown_send);
            else
                local_peer.shutdown(local::socket::shutdown_send);
        };
        recorder->on_chunk = [&](const std::string& chunk) {
            if (chunk == "one")
                connection->write("1", 1);
        };
        connection->start(recorder);
        send("one");
        ASSERT_TRUE(run_until(io, [&] { return recorder->sent == 1; }));
        send("two");
        if (c.end_with_bytes)
            end();
        ASSERT_TRUE(run_until(io, [&] { return recorder->received() == "onetwo"; }));
        if (!c.end_with_bytes)
            end();
        ASSERT_TRUE(run_until(io, [&] { return recorder->eofs == 1; }));
        EXPECT_TRUE(recorder->errors.empty());
    }
}

// A reset that comes together with a peer's last bytes while the
// connection waits raises one readiness: the bytes are read, and then the
// reset must still be seen, not left to the idle time-out.
TEST(StreamConnection, ResetWithTheLastBytesIsSeen)
{
    tcp_pair_t pair;
    auto& io = pair.io;
    auto& client = pair.client;
    const auto& recorder = pair.recorder;
    boost::asio::write(client, boost::asio::buffer("half a", 6));
    ASSERT_TRUE(run_until(io, [&] { return recorder->received() == "half a"; }));
    // The connection now waits for the rest, which comes with the reset
    // before the event loop looks again.
    io.restart();
    io.run_for(std::chrono::milliseconds(20));
    boost::asio::write(client, boost::asio::buffer(" frame", 6));
    client.set_option(boost::asio::socket_base::linger(true, 0));
    client.close();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(run_until(io, [&] { return !recorder->errors.empty(); })) << recorder->received();
    EXPECT_EQ(recorder->eofs, 0u);
}

TEST(StreamConnection, CloseInsideOnDataEndsEverythingQuietly)
{
    pair_t p;
    p.recorder->on_chunk = [&](const std::string&) {
        p.connection->write("late", 4);
        p.connection->close();
        p.connection->close();
        p.connection->write_packet('c', nullptr, 0);
    };
    boost::asio::write(p.peer, boost::asio::buffer("x", 1));
    ASSERT_TRUE(run_until(p.io, [&] { return !p.recorder->chunks.empty(); }));
    boost::system::error_code ignored;
    boost::asio::write(p.peer, boost::asio::buffer("more", 4), ignored);
    p.io.restart();
    p.io.run_for(std::chrono::milliseconds(20));
    EXPECT_EQ(p.recorder->chunks.size(), 1u);
    EXPECT_EQ(p.recorder->sent, 0u);
    EXPECT_EQ(p.recorder->eofs, 0u);
    EXPECT_TRUE(p.recorder->errors.empty());
    EXPECT_EQ(p.connection->endpoint(), "no binding");
    // The peer sees the close, and nothing of what was written.
    char c;
    boost::system::error_code error;
    p.peer.read_some(boost::asio::buffer(&c, 1), error);
    EXPECT_EQ(error, boost::asio::error::eof);
}

TEST(StreamConnection, ReadingWaitsWhileRepliesPileUp)
{
    pair_t p;
    const std::string reply(local_connection_t::output_high_water + 1, 'r');
    p.recorder->on_chunk = [&](const std::string& chunk) {
        if (chunk == "a")
            p.connection->write(reply.data(), reply.size());
    };
    boost::asio::write(p.peer, boost::asio::buffer("a", 1));
    ASSERT_TRUE(run_until(p.io, [&] { return p.recorder->chunks.size() == 1; }));
    boost::asio::write(p.peer, boost::asio::buffer("b", 1));
    p.io.restart();
    p.io.run_for(std::chrono::milliseconds(30));
    EXPECT_EQ(p.recorder->chunks.size(), 1u) << "read while the peer does not read";
    // The peer drains the reply; reading resumes.
    std::string got;
    p.peer.non_blocking(true);
    ASSERT_TRUE(run_until(p.io, [&] {
        char buffer[65536];
        boost::system::error_code error;
        const std::size_t n = p.peer.read_some(boost::asio::buffer(buffer), error);
        got.append(buffer, error ? 0 : n);
        return p.recorder->chunks.size() == 2;
    }));
    EXPECT_EQ(p.recorder->chunks[1], "b");
}

TEST(StreamConnection, PeerResetIsAnErrorAndEndpointNamesThePeer)
{
    boost::asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    auto accepted = std::make_shared<tcp::socket>(io);
    acceptor.accept(*accepted);
    auto recorder = std::make_shared<recorder_t>();
    auto connection = std::make_shared<tcp_connection_t>(accepted);
    EXPECT_EQ(connection->endpoint(), "127.0.0.1:" + std::to_string(client.local_endpoint().port()));
    connection->start(recorder);
    // Unread data in our receive buffer turns the peer's close into a reset.
    boost::asio::write(client, boost::asio::buffer("x", 1));
    client.set_option(boost::asio::socket_base::linger(true, 0));
    client.close();
    ASSERT_TRUE(run_until(io, [&] { return recorder->eofs + recorder->errors.size() > 0; }));
    // The first byte may be read before the reset shows.
    EXPECT_EQ(recorder->eofs + recorder->errors.size(), 1u);
    EXPECT_TRUE(connection->endpoint().find("no binding") == std::string::npos);
}

// A reply the peer never reads is given up after the stall time-out, with
// its connection, even while the delegate waits on us; a peer that reads
// slowly but steadily keeps its connection to the end of the reply.
TEST(StreamConnection, OutputThePeerDoesNotTakeIsGivenUp)
{
    for (const bool reads : {false, true}) {
        SCOPED_TRACE(reads);
        pair_t p;
        p.recorder->awaits = false;
        p.connection->set_write_stall_timeout(std::chrono::milliseconds(300));
        const std::string reply(8 * 1024 * 1024, 'r');
        boost::asio::post(p.io, [&] { p.connection->write(reply.data(), reply.size()); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (p.recorder->errors.empty() && p.recorder->sent == 0 && std::chrono::steady_clock::now() < deadline) {
            p.io.restart();
            p.io.run_for(std::chrono::milliseconds(20));
            if (reads) {
                char buffer[256 * 1024];
                (void)::recv(p.peer.native_handle(), buffer, sizeof buffer, MSG_DONTWAIT);
            }
        }
        if (reads) {
            EXPECT_TRUE(p.recorder->errors.empty());
            EXPECT_EQ(p.recorder->sent, 1u);
        } else {
            ASSERT_EQ(p.recorder->errors.size(), 1u);
            EXPECT_EQ(p.recorder->errors[0], boost::asio::error::timed_out);
            EXPECT_EQ(p.connection->endpoint(), "no binding");
            EXPECT_NE(p.connection->peer(), "no binding"); // still named in the lines
        }
    }
}

// A whole reply handed over outside the connection's handlers (a
// processing's completion) is on the socket when the call returns, even
// when `on_sent` lets go of the connection's owner; written beside
// other output of the same turn, it joins that output in one socket write.
TEST(StreamConnection, AWholeReplyFromOutsideTheHandlersLeavesAtOnce)
{
    {
        pair_t p;
        std::size_t sent_at_return = 0;
        std::weak_ptr<local_connection_t> weak = p.connection;
        p.recorder->on_all_sent = [&] { p.connection.reset(); };
        boost::asio::post(p.io, [&] {
            weak.lock()->write(std::string("reply"));
            sent_at_return = p.recorder->sent;
        });
        ASSERT_TRUE(run_until(p.io, [&] { return sent_at_return > 0; }));
        EXPECT_EQ(sent_at_return, 1u);
        EXPECT_EQ(p.connection, nullptr); // its pending read holds it now
        EXPECT_EQ(p.read_peer(5), "reply");
    }
    {
        pair_t p;
        std::size_t writes_at_return = 1;
        boost::asio::post(p.io, [&] {
            p.connection->write("head ", 5);
            p.connection->write(std::string("reply"));
            writes_at_return = p.connection->write_count();
        });
        ASSERT_TRUE(run_until(p.io, [&] { return p.recorder->sent > 0; }));
        EXPECT_EQ(writes_at_return, 0u);
        EXPECT_EQ(p.connection->write_count(), 1u);
        EXPECT_EQ(p.read_peer(10), "head reply");
    }
}

// The reads of one handler and the replies they bring count as activity at
// the handler's start; a reply written later, from outside the handlers,
// counts at its own time.
TEST(StreamConnection, AHandlerCountsItsActivityAtItsStart)
{
    pair_t p;
    idle_order_t order;
    p.connection->join_idle_order(order, [] {});
    using clock = std::chrono::steady_clock;
    clock::time_point before_read{}, at_data{};
    p.recorder->on_chunk = [&](const std::string&) {
        at_data = p.connection->idle_since();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        p.connection->write("ok", 2);
    };
    before_read = clock::now();
    boost::asio::write(p.peer, boost::asio::buffer("x", 1));
    ASSERT_TRUE(run_until(p.io, [&] { return p.recorder->sent > 0; }));
    EXPECT_GE(at_data, before_read);
    EXPECT_EQ(p.connection->idle_since(), at_data);
    EXPECT_EQ(p.read_peer(2), "ok");

    const auto before_reply = clock::now();
    ASSERT_GT(before_reply, at_data);
    boost::asio::post(p.io, [&] { p.connection->write(std::string("later")); });
    ASSERT_TRUE(run_until(p.io, [&] { return p.recorder->sent > 1; }));
    EXPECT_GE(p.connection->idle_since(), before_reply);
    EXPECT_EQ(p.read_peer(5), "later");
}

// Each way of closing without a reply reaches the one common callback with
// its reason, once, and closes the connection; a callback given for the
// reason itself goes first.
TEST(StreamConnection, QuietClosesReachTheCommonCallbackWithTheirReason)
{
    using namespace std::chrono_literals;
    enum class setup_t { silent, slow_head, idle, evicted, idle_with_own_callback };
    struct case_t {
        setup_t setup;
        std::vector<quiet_close_t> reasons;
        int own_calls;
    };
    const case_t cases[] = {
        {setup_t::silent, {quiet_close_t::silent}, 0}, {setup_t::slow_head, {quiet_close_t::slow_head}, 0},
        {setup_t::idle, {quiet_close_t::idle}, 0},     {setup_t::evicted, {quiet_close_t::evicted}, 0},
        {setup_t::idle_with_own_callback, {}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.setup));
        pair_t p;
        idle_order_t order;
        std::vector<quiet_close_t> reasons;
        int own_calls = 0;
        p.connection->set_quiet_close([&](quiet_close_t reason) { reasons.push_back(reason); });
        p.connection->join_idle_order(order, nullptr);
        p.connection->set_first_command_timeout(c.setup == setup_t::silent ? 20ms : 10s, nullptr);
        p.recorder->head = c.setup == setup_t::slow_head;
        p.connection->set_head_timeout(c.setup == setup_t::slow_head ? 20ms : 10s, nullptr);
        const bool idles = c.setup == setup_t::idle || c.setup == setup_t::idle_with_own_callback;
        std::function<void()> own;
        if (c.setup == setup_t::idle_with_own_callback)
            own = [&] { ++own_calls; };
        p.connection->set_idle_timeout(idles ? 20ms : 10s, own);
        if (c.setup != setup_t::silent) {
            boost::asio::write(p.peer, boost::asio::buffer("x", 1));
            ASSERT_TRUE(run_until(p.io, [&] { return !p.recorder->chunks.empty(); }));
        }
        if (c.setup == setup_t::evicted) {
            ASSERT_TRUE(order.evict_longest_idle(std::chrono::steady_clock::now() + 1s, 0ms));
        }
        ASSERT_TRUE(run_until(p.io, [&] { return p.connection->endpoint() == "no binding"; }));
        p.io.restart();
        p.io.run_for(30ms);
        EXPECT_EQ(reasons, c.reasons);
        EXPECT_EQ(own_calls, c.own_calls);
        EXPECT_TRUE(p.recorder->errors.empty());
    }
}

TEST(StreamConnection, DelegateGoneMeansNoCalls)
{
    pair_t p;
    std::weak_ptr<recorder_t> weak = p.recorder;
    p.recorder.reset();
    boost::asio::write(p.peer, boost::asio::buffer("x", 1));
    p.io.run_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(weak.expired());
}

} // namespace
} // namespace qd::net::stream
