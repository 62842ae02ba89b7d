// The anti-spam client against the ULM stand-in when ULM or the path to it
// fails: lost and refused links, protocol violations, stalled listeners,
// unanswered and withdrawn checks, a full send queue.
#include "clients/antispam/test_client_fixture.h"

#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace qd::antispam {
namespace {

TEST_F(AntispamClient, LinkLossFailsEveryPendingCheckInSerialOrderBeforeTheStateChanges)
{
    server->set_mode(standin::ulm_mode_t::silent);
    result_t a, b;
    std::vector<std::uint32_t> order;
    std::vector<qz::ErrorCode> state_at_completion;
    auto record = [&](result_t& r, std::uint32_t tag) {
        return [&, tag](const boost::system::error_code& e, const ulm::SpamReport&) {
            ++r.calls;
            r.error = e;
            order.push_back(tag);
            state_at_completion.push_back(client->state());
        };
    };
    client->async_check(scored(1), record(a, 0));
    client->async_check(scored(2), record(b, 1));
    ASSERT_TRUE(run_until([&] { return server->requests().size() == 2; }));
    server->close_connections();
    ASSERT_TRUE(run_until([&] { return a.calls && b.calls; }));
    EXPECT_EQ(order, (std::vector<std::uint32_t>{0, 1}));
    EXPECT_EQ(state_at_completion, (std::vector<qz::ErrorCode>{qz::EC_OK, qz::EC_OK}));
    EXPECT_TRUE(a.error);
    EXPECT_EQ(a.error, b.error);
    EXPECT_FALSE(client->linked());
    EXPECT_EQ(client->state(), error_to_code(a.error));
    EXPECT_NE(client->state(), qz::EC_OK);

    // The next check asks for the path again and links anew.
    server->set_mode(standin::ulm_mode_t::answer);
    result_t c;
    check(scored(5), c);
    ASSERT_TRUE(run_until([&] { return c.calls == 1; }));
    EXPECT_FALSE(c.error);
    EXPECT_EQ(provider.requests, 2);
    EXPECT_EQ(server->connections_accepted(), 2u);
    EXPECT_EQ(states, (std::vector<qz::ErrorCode>{qz::EC_OK, error_to_code(a.error), qz::EC_OK}));
}

TEST_F(AntispamClient, NoPathOrNoListenerFailsTheChecksWithTheirCode)
{
    provider.error = qz::make_error_code(qz::EC_NOT_INSTALLED);
    result_t a, b;
    check(scored(1), a);
    check(scored(2), b);
    ASSERT_TRUE(run_until([&] { return a.calls && b.calls; }));
    EXPECT_EQ(a.error, qz::make_error_code(qz::EC_NOT_INSTALLED));
    EXPECT_EQ(b.error, a.error);
    EXPECT_EQ(client->state(), qz::EC_NOT_INSTALLED);
    EXPECT_EQ(log.count("Debug: Antispam state Subsystem state is unknown -> Component is not installed"), 1)
        << log.lines().back();

    provider.error = {};
    provider.path = dir.path.string() + "/nobody.sock";
    result_t c;
    check(scored(1), c);
    ASSERT_TRUE(run_until([&] { return c.calls == 1; }));
    EXPECT_TRUE(c.error);
    EXPECT_EQ(client->state(), error_to_code(c.error));
    EXPECT_FALSE(client->linked());
}

TEST_F(AntispamClient, AProviderThatCannotAskFailsTheCheckInsteadOfKeepingIt)
{
    provider.throws = true;
    result_t a;
    check(scored(1), a);
    EXPECT_EQ(a.calls, 0);
    ASSERT_TRUE(run_until([&] { return a.calls == 1; }));
    EXPECT_EQ(a.error, qz::make_error_code(qz::EC_INVALID_STATE));
    EXPECT_EQ(client->pending_checks(), 0u);
    provider.throws = false;
    result_t b;
    check(scored(3), b);
    ASSERT_TRUE(run_until([&] { return b.calls == 1; }));
    EXPECT_FALSE(b.error);
}

// What ULM may send that the client cannot use: each ends the event loop
// with a system error "Antispam IPC" and code 8, logged at Error.
TEST_F(AntispamClient, ProtocolViolationsLeaveTheEventLoopWithBadMessageFormat)
{
    struct case_t {
        standin::ulm_mode_t mode;
        const char* line;
    };
    const case_t cases[] = {
        {standin::ulm_mode_t::malformed, "Error: Antispam IPC: bad IPC message format"},
        // A tag number the schema does not have fails to parse: 8, not 11.
        {standin::ulm_mode_t::unknown_tag, "Error: Antispam IPC: bad IPC message format"},
        {standin::ulm_mode_t::no_serial, "Error: Antispam IPC: bad message format"},
        {standin::ulm_mode_t::no_report, "Error: Antispam IPC: bad spam score response"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        make_client();
        server->set_mode(c.mode);
        const int before = log.count(c.line);
        result_t a;
        check(scored(1), a);
        boost::system::error_code thrown;
        std::string what;
        try {
            io.restart();
            io.run_for(std::chrono::seconds(5));
        } catch (const boost::system::system_error& e) {
            thrown = e.code();
            what = e.what();
        }
        EXPECT_EQ(thrown, qz::make_error_code(qz::EC_BAD_MESSAGE_FORMAT));
        EXPECT_EQ(what.rfind("Antispam IPC", 0), 0u) << what;
        EXPECT_EQ(log.count(c.line), before + 1);
        EXPECT_EQ(a.calls, 0);
        client.reset();
        server->close_connections();
    }
}

// A local listener that accepts nothing; `backlog_full` fills its queue.
struct stalled_listener_t {
    explicit stalled_listener_t(const std::string& path, int backlog = 4)
    {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                ::listen(fd, backlog) == 0;
        this->address = address;
    }
    ~stalled_listener_t()
    {
        for (int c : queued)
            ::close(c);
        ::close(fd);
    }
    // Connects until the listener refuses more; true when it did.
    bool backlog_full()
    {
        for (int i = 0; i < 1000; ++i) {
            const int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (::connect(c, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                ::close(c);
                return true;
            }
            queued.push_back(c);
        }
        return false;
    }
    int fd = -1;
    bool bound = false;
    sockaddr_un address{};
    std::vector<int> queued;
};

// The connect never holds the event loop: a timer keeps firing while the
// check waits, and the check ends (failed, or by its time-out).
TEST_F(AntispamClient, ListenerWithAFullBacklogNeverBlocksTheLoop)
{
    const std::string path = dir.path.string() + "/full.sock";
    stalled_listener_t listener(path, 0);
    ASSERT_TRUE(listener.bound);
    ASSERT_TRUE(listener.backlog_full());
    provider.path = path;
    result_t a;
    client->async_check(scored(1), std::chrono::milliseconds(300), [&a](auto& e, auto&) {
        ++a.calls;
        a.error = e;
    });
    int ticks = 0;
    boost::asio::steady_timer tick(io);
    std::function<void()> arm = [&] {
        tick.expires_after(std::chrono::milliseconds(10));
        tick.async_wait([&](const boost::system::error_code& e) {
            if (!e && ++ticks < 1000)
                arm();
        });
    };
    arm();
    ASSERT_TRUE(run_until([&] { return a.calls == 1 && ticks >= 3; }));
    EXPECT_TRUE(a.error);
    EXPECT_EQ(client->pending_checks(), 0u);
    EXPECT_NE(client->state(), qz::EC_OK);
}

// An over-long path fails the checks; the daemon goes on.
TEST_F(AntispamClient, SocketPathTooLongForAnAddressFailsTheCheck)
{
    provider.path = "/" + std::string(200, 'p') + "/ulm.sock";
    result_t a;
    check(scored(1), a);
    EXPECT_EQ(a.calls, 0);
    ASSERT_TRUE(run_until([&] { return a.calls == 1; }));
    EXPECT_TRUE(a.error);
    EXPECT_FALSE(client->linked());
}

// A ULM that reads and never answers: each check ends at its time-out
// with one Warning line; the text is dropped once sent; an answer that
// comes later is ignored, and the next check gets a serial of its own.
TEST_F(AntispamClient, UnansweredCheckTimesOutAndItsLateAnswerIsIgnored)
{
    server->set_mode(standin::ulm_mode_t::silent);
    result_t a;
    const std::string text = scored(1, "X-Pad: " + std::string(100000, 'p') + "\r\n");
    client->async_check(text, std::chrono::milliseconds(200), [&a](auto& e, auto& r) {
        ++a.calls;
        a.error = e;
        a.report = r;
    });
    ASSERT_TRUE(run_until([&] { return server->requests().size() == 1; }));
    EXPECT_EQ(client->pending_checks(), 1u);
    EXPECT_EQ(client->held_bytes(), 0u);
    ASSERT_TRUE(run_until([&] { return a.calls == 1; }));
    EXPECT_EQ(a.error, boost::asio::error::timed_out);
    EXPECT_EQ(client->pending_checks(), 0u);
    EXPECT_EQ(log.count("Warning: Antispam: check 0 unanswered by ULM after 200 ms"), 1);

    server->set_mode(standin::ulm_mode_t::answer);
    result_t b;
    check(scored(9), b);
    server->send(reply_frame(0, true, false, 77));
    ASSERT_TRUE(run_until([&] { return b.calls == 1; }));
    EXPECT_EQ(server->requests().back().serial(), 1u);
    EXPECT_EQ(b.report.score().score(), 9);
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(client->state(), qz::EC_OK);
}

// A check withdrawn while ULM is silent (its message's processing was
// cancelled) ends at once: nothing pending, no text held, and its deadline
// passes without a line.
TEST_F(AntispamClient, WithdrawnCheckEndsAtOnceWithoutLateLines)
{
    server->set_mode(standin::ulm_mode_t::silent);
    const std::string text = scored(1, "X-Pad: " + std::string(100000, 'p') + "\r\n");
    const auto sent = client->async_check(text, std::chrono::milliseconds(50), [](auto&&...) { ADD_FAILURE(); });
    ASSERT_TRUE(run_until([&] { return server->requests().size() == 1; }));
    const auto queued = client->async_check(text, std::chrono::milliseconds(50), [](auto&&...) { ADD_FAILURE(); });
    client->withdraw(sent);
    client->withdraw(queued);
    EXPECT_EQ(client->pending_checks(), 0u);
    EXPECT_EQ(client->held_bytes(), 0u);
    io.restart();
    io.run_for(std::chrono::milliseconds(300)); // past both deadlines
    EXPECT_EQ(log.count("Warning: "), 0);
    EXPECT_EQ(log.count("Error: "), 0);
}

// Checks whose owners gave up leave nothing behind; a ULM that leaves too
// many serials unanswered loses its link, which frees them.
TEST_F(AntispamClient, WithdrawnChecksLeaveNothingBehind)
{
    client_limits_t limits;
    limits.max_unanswered = 8;
    make_client(limits);
    server->set_mode(standin::ulm_mode_t::silent);
    std::vector<std::uint32_t> withdrawn;
    for (int i = 0; i < 8; ++i)
        withdrawn.push_back(client->async_check(scored(i, "X-Pad: " + std::string(100000, 'p') + "\r\n"),
                                                [](auto&&...) { ADD_FAILURE(); }));
    ASSERT_TRUE(run_until([&] { return server->requests().size() == 8; }));
    for (const auto serial : withdrawn)
        client->withdraw(serial);
    EXPECT_EQ(client->pending_checks(), 0u);
    for (const auto serial : withdrawn)
        server->send(reply_frame(serial, true, false));
    result_t last;
    check(scored(1), last);
    ASSERT_TRUE(run_until([&] { return server->requests().size() == 9; }));
    EXPECT_EQ(server->requests().back().serial(), 8u);
    // The ninth unanswered serial is one too many: the link goes, the
    // pending check fails with it and nothing is reserved any more.
    client->withdraw(client->async_check(scored(2), [](auto&&...) { ADD_FAILURE(); }));
    ASSERT_TRUE(run_until([&] { return last.calls == 1; }));
    EXPECT_EQ(last.error, boost::asio::error::timed_out);
    EXPECT_FALSE(client->linked());
    EXPECT_EQ(log.count("Error: Antispam: 9 checks left unanswered by ULM, dropping the link"), 1);
}

// A peer that accepts nothing and reads nothing: the link's queue fills.
TEST_F(AntispamClient, FullSendQueueFailsThatCheckOnly)
{
    const std::string stalled_path = dir.path.string() + "/stalled.sock";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, stalled_path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    provider.path = stalled_path;

    client_limits_t limits;
    limits.max_message_size = 64 * 1024;
    limits.max_queued_bytes = 64 * 1024 + 4;
    make_client(limits);
    const std::string big(60 * 1024, 'x');
    std::vector<std::unique_ptr<result_t>> results;
    int failed_at = -1;
    for (int i = 0; i < 200 && failed_at < 0; ++i) {
        results.push_back(std::make_unique<result_t>());
        check(big, *results.back());
        EXPECT_EQ(results.back()->calls, 0) << "completion inside async_check";
        io.restart();
        io.run_for(std::chrono::milliseconds(5));
        if (results.back()->calls)
            failed_at = i;
    }
    ASSERT_GE(failed_at, 1) << "the queue never filled";
    EXPECT_EQ(results[std::size_t(failed_at)]->error, qz::make_error_code(qz::EC_BAD_MESSAGE_SIZE));
    for (int i = 0; i < failed_at; ++i)
        EXPECT_EQ(results[std::size_t(i)]->calls, 0) << i;
    EXPECT_EQ(client->pending_checks(), std::size_t(failed_at));
    EXPECT_EQ(client->state(), qz::EC_OK);
    EXPECT_TRUE(client->linked());

    // Too large for one frame: refused the same way.
    result_t huge;
    check(std::string(65 * 1024, 'y'), huge);
    ASSERT_TRUE(run_until([&] { return huge.calls == 1; }));
    EXPECT_EQ(huge.error, qz::make_error_code(qz::EC_BAD_MESSAGE_SIZE));
    client.reset();
    ::close(listener);
}

} // namespace
} // namespace qd::antispam
