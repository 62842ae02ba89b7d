// The anti-spam client against the ULM stand-in over a real local socket,
// both on the test's own I/O service.
#include "framework/test_log_lines.h"
#include "clients/antispam/client.h"

#include "testing/test_files.h"
#include "testing/ulm_standin.h"

#include "framework/error.h"
#include "framework/log.h"
#include "framework/log_testing.h"

#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace qd::antispam {
namespace {

using standin::ulm_server_t;


// Captures every log line (Debug and up).
using log_lines_t = cf_log_testing::lines_t;

// Hands out the path when the test says so (`answer`), or at once from the
// I/O service when `automatic` is set.
class provider_t : public antispam_t::ulm_provider_t {
public:
    explicit provider_t(boost::asio::io_service& io) : io_(io) {}
    std::string path;
    boost::system::error_code error;
    bool automatic = true;
    bool throws = false;
    int requests = 0;
    std::vector<antispam_t::path_handler_t> waiting;

    void get_ulm_path(antispam_t::path_handler_t handler) override
    {
        ++requests;
        if (throws)
            throw boost::system::system_error(qz::make_error_code(qz::EC_INVALID_STATE), "KoraD tie");
        if (automatic)
            boost::asio::post(io_, [this, handler] { handler(error, error ? std::string() : path); });
        else
            waiting.push_back(std::move(handler));
    }
    void answer()
    {
        auto handlers = std::move(waiting);
        for (auto& h : handlers)
            h(error, path);
    }

private:
    boost::asio::io_service& io_;
};

struct result_t {
    int calls = 0;
    boost::system::error_code error;
    ulm::SpamReport report;
};

std::string scored(int score, const std::string& extra = {})
{
    return "From: a@client.test\r\nX-Test-Score: " + std::to_string(score) + "\r\n" + extra + "\r\nbody\r\n";
}

std::string reply_frame(std::uint32_t serial, bool report, bool error, std::int64_t score = 7)
{
    ulm::ServerMessage reply;
    reply.set_tag(ulm::ServerMessage::GET_SPAM_REPORT_RESPONSE);
    reply.set_serial(serial);
    if (report) {
        reply.mutable_spam_report()->mutable_score()->set_state(ulm::SPAM_STATE_LEGIT);
        reply.mutable_spam_report()->mutable_score()->set_score(score);
        reply.mutable_spam_report()->set_details("test");
    }
    if (error)
        reply.mutable_error()->set_code(qz::EC_NOT_READY);
    return reply.SerializeAsString();
}

class AntispamClient : public ::testing::Test {
protected:
    log_lines_t log;
    boost::asio::io_service io;
    standin::temp_dir_t dir;
    std::string socket_path = dir.path.string() + "/ulm.sock";
    provider_t provider{io};
    std::unique_ptr<ulm_server_t> server;
    std::shared_ptr<antispam_t> client;
    std::vector<qz::ErrorCode> states;

    void make_client(client_limits_t limits = {})
    {
        client = std::make_shared<antispam_t>(io, provider, limits);
        client->state_changed.connect([this] { states.push_back(client->state()); });
    }

    void SetUp() override
    {
        server = std::make_unique<ulm_server_t>(io, standin::ulm_options_t{socket_path});
        provider.path = socket_path;
        make_client();
    }

    // Runs the I/O service until `done` holds (5 s at most).
    template <typename F>
    bool run_until(F done)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            io.restart();
            io.run_one_for(std::chrono::milliseconds(20));
        }
        return done();
    }

    void check(const std::string& message, result_t& result, std::vector<std::uint32_t>* order = nullptr,
               std::uint32_t tag = 0)
    {
        client->async_check(message, [&result, order, tag](const boost::system::error_code& e,
                                                           const ulm::SpamReport& r) {
            ++result.calls;
            result.error = e;
            result.report = r;
            if (order)
                order->push_back(tag);
        });
    }

    std::vector<std::uint32_t> serials() const
    {
        std::vector<std::uint32_t> out;
        for (const auto& r : server->requests())
            out.push_back(r.serial());
        return out;
    }
};

TEST_F(AntispamClient, ChecksBeforeThePathShareOneRequestAndGoInSerialOrder)
{
    provider.automatic = false;
    result_t a, b, c;
    check(scored(10), a);
    check(scored(20), b);
    check(scored(30), c);
    EXPECT_EQ(provider.requests, 1);
    EXPECT_EQ(client->pending_checks(), 3u);
    provider.answer();
    ASSERT_TRUE(run_until([&] { return a.calls && b.calls && c.calls; }));
    EXPECT_EQ(client->state(), qz::EC_OK);
    EXPECT_EQ(serials(), (std::vector<std::uint32_t>{0, 1, 2}));
    EXPECT_EQ(server->connections_accepted(), 1u);
    EXPECT_EQ(a.report.score().score(), 10);
    EXPECT_EQ(b.report.score().score(), 20);
    EXPECT_EQ(c.report.score().score(), 30);
    EXPECT_FALSE(a.error || b.error || c.error);
    EXPECT_EQ(provider.requests, 1);
    EXPECT_EQ(log.count("Debug: Antispam client created"), 1);
    EXPECT_EQ(log.count("Debug: Antispam state Subsystem state is unknown -> Success"), 1);
}

TEST_F(AntispamClient, SerialsGrowWithEveryCheckAndNeverRepeatWhileAnAnswerMayCome)
{
    server->set_mode(standin::ulm_mode_t::silent);
    result_t a, b, c, d;
    check(scored(1), a);
    ASSERT_TRUE(run_until([&] { return server->requests().size() == 1; }));
    check(scored(2), b);
    ASSERT_TRUE(run_until([&] { return server->requests().size() == 2; }));
    server->send(reply_frame(0, true, false));
    server->send(reply_frame(1, true, false));
    ASSERT_TRUE(run_until([&] { return a.calls && b.calls; }));
    check(scored(3), c);
    check(scored(4), d);
    ASSERT_TRUE(run_until([&] { return server->requests().size() == 4; }));
    EXPECT_EQ(serials(), (std::vector<std::uint32_t>{0, 1, 2, 3}));
    EXPECT_EQ(server->requests().front().message(), scored(1));

    // A late or repeated answer for a finished check decides nothing.
    server->send(reply_frame(1, true, false, 99));
    server->send(reply_frame(2, true, false, 33));
    ASSERT_TRUE(run_until([&] { return c.calls == 1; }));
    EXPECT_EQ(c.report.score().score(), 33);
    EXPECT_EQ(d.calls, 0);

    // Past the maximum the serials wrap to 0, passing over a withdrawn
    // check whose answer may still come (4294967295) and a pending one (3).
    result_t e, f, g;
    client->withdraw(0); // long finished: nothing
    client->set_next_serial(0xfffffffeu);
    check(scored(5), e);
    const std::uint32_t withdrawn = client->async_check(scored(6), [](auto&&...) { ADD_FAILURE(); });
    EXPECT_EQ(withdrawn, 0xffffffffu);
    ASSERT_TRUE(run_until([&] { return server->requests().size() == 6; }));
    client->withdraw(withdrawn);
    client->set_next_serial(0xffffffffu);
    check(scored(7), f);
    client->set_next_serial(3);
    check(scored(8), g);
    ASSERT_TRUE(run_until([&] { return server->requests().size() == 8; }));
    EXPECT_EQ(serials(), (std::vector<std::uint32_t>{0, 1, 2, 3, 0xfffffffeu, 0xffffffffu, 0, 4}));
    server->send(reply_frame(0xffffffffu, true, false, 66));
    server->send(reply_frame(0, true, false, 44));
    ASSERT_TRUE(run_until([&] { return f.calls == 1; }));
    EXPECT_EQ(f.report.score().score(), 44);
    EXPECT_EQ(client->pending_checks(), 3u); // d, e, g
}

TEST_F(AntispamClient, RepliesAreMatchedBySerial)
{
    server->set_mode(standin::ulm_mode_t::silent);
    result_t a, b;
    std::vector<std::uint32_t> order;
    check(scored(1), a, &order, 0);
    check(scored(2), b, &order, 1);
    ASSERT_TRUE(run_until([&] { return server->requests().size() == 2; }));
    // Out of order, an unknown serial, both error and report, then a
    // repeat of an answered serial.
    server->send(reply_frame(1, true, true));
    server->send(reply_frame(9, true, false));
    server->send(reply_frame(0, true, false, 42));
    server->send(reply_frame(1, true, false));
    ASSERT_TRUE(run_until([&] { return a.calls && b.calls; }));
    io.restart();
    io.run_for(std::chrono::milliseconds(50));
    EXPECT_EQ(order, (std::vector<std::uint32_t>{1, 0}));
    EXPECT_EQ(b.calls, 1);
    EXPECT_EQ(b.error, qz::make_error_code(qz::EC_NOT_READY));
    EXPECT_FALSE(b.report.has_score());
    EXPECT_EQ(a.calls, 1);
    EXPECT_FALSE(a.error);
    EXPECT_EQ(a.report.score().score(), 42);
    EXPECT_EQ(client->state(), qz::EC_OK);
}

// An error answer carrying the code of success is still a failure: the
// message is never scored 0 by it.
TEST_F(AntispamClient, ErrorCarryingSuccessIsStillAFailure)
{
    server->set_mode(standin::ulm_mode_t::error);
    server->set_error_code(qz::EC_OK);
    result_t a;
    check(scored(80), a);
    ASSERT_TRUE(run_until([&] { return a.calls == 1; }));
    EXPECT_EQ(a.error, qz::make_error_code(qz::EC_PROTOCOL_VIOLATION));
    EXPECT_FALSE(a.report.has_score());
}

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
    EXPECT_EQ(log.count("Debug: Antispam state Subsystem state is unknown -> Component is not installed"), 1) << log.lines().back();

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

TEST_F(AntispamClient, IdleLinkStopsAfterAPeriodWithoutPendingChecks)
{
    client_limits_t limits;
    limits.idle_period = std::chrono::milliseconds(300);
    make_client(limits);
    server->set_mode(standin::ulm_mode_t::silent);
    result_t a;
    check(scored(1), a);
    ASSERT_TRUE(run_until([&] { return server->requests().size() == 1; }));
    // A period that ends with a check pending keeps the link.
    io.restart();
    io.run_for(std::chrono::milliseconds(400));
    EXPECT_TRUE(client->linked());
    EXPECT_EQ(log.count("Info: Stopping Antispam client on idle"), 0);
    server->send(reply_frame(0, true, false));
    ASSERT_TRUE(run_until([&] { return !client->linked(); }));
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(log.count("Info: Stopping Antispam client on idle"), 1);
    EXPECT_EQ(client->state(), qz::EC_UNKNOWN_STATE);
    EXPECT_EQ(log.count("Debug: Antispam state Success -> Subsystem state is unknown"), 1);

    server->set_mode(standin::ulm_mode_t::answer);
    result_t b;
    check(scored(2), b);
    ASSERT_TRUE(run_until([&] { return b.calls == 1; }));
    EXPECT_FALSE(b.error);
    EXPECT_EQ(provider.requests, 2);
    EXPECT_EQ(server->connections_accepted(), 2u);
    EXPECT_EQ(states, (std::vector<qz::ErrorCode>{qz::EC_OK, qz::EC_UNKNOWN_STATE, qz::EC_OK}));
}

TEST_F(AntispamClient, HealthTestSendsCrLfAndMakesTheLink)
{
    client->async_check_state();
    ASSERT_TRUE(run_until([&] { return server->requests().size() == 1; }));
    EXPECT_EQ(server->requests()[0].message(), "\r\n");
    EXPECT_TRUE(server->requests()[0].has_serial());
    EXPECT_EQ(client->state(), qz::EC_OK);
    EXPECT_EQ(log.count("Debug: Antispam: start checking state"), 1);
    ASSERT_TRUE(run_until([&] { return client->pending_checks() == 0; }));
}

TEST_F(AntispamClient, DestroyingTheClientDropsPendingChecksUncalled)
{
    server->set_mode(standin::ulm_mode_t::silent);
    result_t a;
    check(scored(1), a);
    ASSERT_TRUE(run_until([&] { return server->requests().size() == 1; }));
    client.reset();
    server->send(reply_frame(0, true, false));
    io.restart();
    io.run_for(std::chrono::milliseconds(100));
    EXPECT_EQ(a.calls, 0);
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
    EXPECT_EQ(log.count("Error: Antispam: 9 checks left unanswered, dropping the link"), 1);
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
