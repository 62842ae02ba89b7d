// The real MelviD link against the stand-in over a local socket: the
// wire fields, answers and error answers, the shared path request, and
// the failures that end the daemon.
#include "clients/melvid/client_ipc.h"
#include "clients/melvid/proxy.h"
#include "clients/melvid/test_ipc.h"

#include "framework/error.h"
#include "framework/process.h"
#include "framework/test_budget.h"
#include "framework/test_log_lines.h"
#include "testing/melvid_standin.h"
#include "workers/shared_pool.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

namespace qd::melvid {
namespace {

using standin::melvid_mode_t;

std::string temp_socket(const char* name)
{
    return "/tmp/qd-melvid-" + std::to_string(::getpid()) + "-" + name + ".sock";
}

struct link_fixture_t {
    explicit link_fixture_t(const char* name,
                            std::chrono::milliseconds link_up_timeout = clients::default_link_up_timeout)
        : path(temp_socket(name)),
          standin(path, standin::parse_melvid_lists("AD admins\n  10.0.0.1\n  192.0.2.0/24\nLDAP cn=x\n"
                                                    "AD empty\n")),
          link_up(link_up_timeout)
    {
    }

    // The KoraD side: counts the requests, answers when told.
    ask_path_t ask()
    {
        return [this](path_handler_t handler) {
            ++asks;
            if (refusals > 0) {
                --refusals;
                throw boost::system::system_error(qz::make_error_code(qz::EC_INVALID_STATE), "KoraD tie");
            }
            pending = std::move(handler);
            if (answer_at_once)
                answer_path();
        };
    }
    void answer_path(const boost::system::error_code& error = {})
    {
        auto handler = std::move(pending);
        pending = nullptr;
        boost::asio::post(io_service, [handler, error, this] { handler(error, error ? "" : path); });
    }

    // Runs the I/O service until `done` holds or `rounds` of 5 ms have
    // passed.
    template <typename F>
    bool run_until(F done, int rounds = 200)
    {
        for (int i = 0; i < rounds && !done(); ++i) {
            io_service.restart();
            io_service.run_for(std::chrono::milliseconds(5));
        }
        return done();
    }

    // The stand-in's lists with "AD big" added: `count` networks.
    void add_big_list(std::size_t count)
    {
        auto lists = standin::parse_melvid_lists("AD admins\n  10.0.0.1\n  192.0.2.0/24\n");
        auto& big = lists[{"AD", "big"}];
        for (std::size_t i = 0; i < count; ++i)
            big.push_back("10." + std::to_string(i >> 16) + "." + std::to_string(i >> 8 & 255) + "." +
                          std::to_string(i & 255) + "/32");
        big_frame = 0;
        for (const auto& line : big)
            big_frame += line.size() + 2; // the field's tag and length
        standin.set_lists(lists);
    }
    std::string path;
    standin::melvid_t standin;
    boost::asio::io_service io_service;
    int asks = 0;
    bool answer_at_once = true;
    int refusals = 0; // requests the tie refuses before it takes one
    path_handler_t pending;
    std::chrono::milliseconds link_up;
    std::shared_ptr<client_ipc_factory_t> factory = std::make_shared<client_ipc_factory_t>(io_service, ask(), link_up);
    std::shared_ptr<proxy_t> proxy = std::make_shared<proxy_t>(factory);
    std::vector<std::string> seen;
    std::size_t big_frame = 0;

    client_t::callback_t record(const std::string& name)
    {
        return [this, name](const boost::system::error_code& error, const lines_t& lines) {
            std::string text = name + ":";
            if (error)
                text += " error " + error.message();
            for (const auto& line : lines)
                text.append(" ").append(line);
            seen.push_back(text);
        };
    }
};

TEST(MelvidLink, LookupsTravelWithTypeAndTagAndAnswersComeBackBySerial)
{
    link_fixture_t f("wire");
    request_t a(f.proxy), b(f.proxy), c(f.proxy), d(f.proxy);
    a.lookup_ldap("cn=x", f.record("ldap"));
    b.lookup_ad("admins", f.record("ad"));
    c.lookup_ad("empty", f.record("empty"));
    d.lookup_ad("", f.record("none"));
    ASSERT_TRUE(f.run_until([&] { return f.seen.size() == 4; }));
    EXPECT_EQ(f.standin.requests(), (std::vector<std::string>{"AD 2 admins", "AD 3 empty", "AD 4 ", "LDAP 1 cn=x"}));
    std::sort(f.seen.begin(), f.seen.end());
    EXPECT_EQ(f.seen, (std::vector<std::string>{"ad: 10.0.0.1 192.0.2.0/24",
                                                "empty:", "ldap:", "none: error No such file or directory"}));
    EXPECT_EQ(f.asks, 1);
}

TEST(MelvidLink, WaitingLinksShareOnePathRequest)
{
    link_fixture_t f("share");
    f.answer_at_once = false;
    request_t a(f.proxy), b(f.proxy);
    a.lookup_ad("admins", f.record("a"));
    // The first client fails before KoraD answers; the next lookup makes
    // a second link, which joins the request already out.
    f.proxy->get_client()->impl()->on_ipc_error(qz::make_error_code(qz::EC_LINK_DISCONNECTED));
    b.lookup_ad("admins", f.record("b"));
    EXPECT_EQ(f.asks, 1);
    f.answer_path();
    ASSERT_TRUE(f.run_until([&] { return f.seen.size() == 2; }));
    EXPECT_EQ(f.seen[1], "b: 10.0.0.1 192.0.2.0/24");
    // After the answer a new link asks again.
    f.proxy->get_client()->impl()->on_ipc_error(qz::make_error_code(qz::EC_LINK_DISCONNECTED));
    request_t c(f.proxy);
    c.lookup_ad("admins", f.record("c"));
    EXPECT_EQ(f.asks, 2);
}

// A path request the tie refuses (no KoraD link) leaves the lookup with its
// error; nothing stays waiting for it, and the next lookup asks again.
TEST(MelvidLink, RefusedPathRequestThrowsToTheLookupAndTheNextAsksAgain)
{
    link_fixture_t f("refused");
    f.refusals = 1;
    request_t a(f.proxy), b(f.proxy);
    try {
        a.lookup_ad("admins", f.record("a"));
        ADD_FAILURE() << "no error";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code().value(), qz::EC_INVALID_STATE);
    }
    b.lookup_ad("admins", f.record("b"));
    EXPECT_EQ(f.asks, 2);
    ASSERT_TRUE(f.run_until([&] { return f.seen.size() == 1; }));
    EXPECT_EQ(f.seen[0], "b: 10.0.0.1 192.0.2.0/24");
}

TEST(MelvidLink, PathErrorAndConnectFailureFailTheLookups)
{
    link_fixture_t f("fail");
    f.answer_at_once = false;
    request_t a(f.proxy);
    a.lookup_ad("admins", f.record("a"));
    f.answer_path(qz::make_error_code(qz::EC_NOT_INSTALLED));
    ASSERT_TRUE(f.run_until([&] { return f.seen.size() == 1; }));
    EXPECT_EQ(f.seen[0], "a: error Component is not installed");

    // A path too long for a local socket address fails the link only.
    f.answer_at_once = true;
    const std::string path = f.path;
    f.path = "/tmp/" + std::string(200, 'x');
    request_t c(f.proxy);
    c.lookup_ad("admins", f.record("c"));
    ASSERT_TRUE(f.run_until([&] { return f.seen.size() == 2; }));
    EXPECT_EQ(f.seen[1].rfind("c: error ", 0), 0u) << f.seen[1];

    f.path = path + ".missing";
    f.seen.erase(f.seen.begin() + 1);
    request_t b(f.proxy);
    b.lookup_ldap("cn=x", f.record("b"));
    ASSERT_TRUE(f.run_until([&] { return f.seen.size() == 2; }));
    EXPECT_EQ(f.seen[1], "b: error No such file or directory");
}

// An error answer with the code of success still fails the lookup: a
// listed client is never let through by an empty list.
TEST(MelvidLink, ErrorAnswerWithCodeZeroFailsTheLookup)
{
    link_fixture_t f("zero");
    f.standin.set_mode(melvid_mode_t::error_zero);
    request_t a(f.proxy);
    a.lookup_ad("admins", f.record("a"));
    ASSERT_TRUE(f.run_until([&] { return f.seen.size() == 1; }));
    EXPECT_EQ(f.seen[0], "a: error Protocol violation");
}

// A lookup MelviD answers too late fails at its time-out with one Warning
// line; the late answer is dropped and the link serves on.
TEST(MelvidLink, LateAnswerFailsTheLookupAtItsTimeOut)
{
    cf_log_testing::lines_t log;
    link_fixture_t f("late");
    f.standin.set_delay(std::chrono::milliseconds(300));
    request_t a(f.proxy);
    a.lookup_ad("admins", f.record("a"), std::chrono::milliseconds(100));
    ASSERT_TRUE(f.run_until([&] { return f.seen.size() == 1; }));
    EXPECT_EQ(f.seen[0], "a: error " + boost::system::error_code(boost::asio::error::timed_out).message());
    EXPECT_EQ(log.count("Warning: MelviD client: lookup unanswered (serial=1) after 100 ms"), 1);
    f.standin.set_delay(std::chrono::milliseconds(0));
    request_t b(f.proxy);
    b.lookup_ad("admins", f.record("b"));
    ASSERT_TRUE(f.run_until([&] { return f.seen.size() == 2; }));
    f.run_until([] { return false; }); // a's answer arrives meanwhile
    EXPECT_EQ(f.seen, (std::vector<std::string>{f.seen[0], "b: 10.0.0.1 192.0.2.0/24"}));
    EXPECT_EQ(f.standin.connections(), 1u);
}

// MelviD restarts on the same path: while it is down a lookup fails at
// once (the connect is refused), and once it listens again the next lookup
// asks KoraD for the path anew and is answered. No lookup waits for its
// deadline (a minute here) at any point.
TEST(MelvidLink, AfterARestartTheNextLookupIsAnsweredAtOnce)
{
    link_fixture_t f("restart");
    const auto lists = standin::parse_melvid_lists("AD admins\n  10.0.0.1\n");
    auto melvid = std::make_unique<standin::melvid_t>(f.path + ".2", lists);
    f.path += ".2";
    const auto deadline = std::chrono::minutes(1);
    request_t a(f.proxy), b(f.proxy), c(f.proxy);
    a.lookup_ad("admins", f.record("a"), deadline);
    ASSERT_TRUE(f.run_until([&] { return f.seen.size() == 1; }));
    melvid.reset();
    // The old link has seen the end of its connection before the next
    // lookup comes; either way that lookup fails, it does not wait.
    f.run_until([] { return false; });
    b.lookup_ad("admins", f.record("b"), deadline);
    ASSERT_TRUE(f.run_until([&] { return f.seen.size() == 2; }));
    EXPECT_EQ(f.seen[1].rfind("b: error ", 0), 0u) << f.seen[1];
    EXPECT_EQ(f.seen[1].find("timed out"), std::string::npos) << f.seen[1];
    melvid = std::make_unique<standin::melvid_t>(f.path, lists);
    c.lookup_ad("admins", f.record("c"), deadline);
    ASSERT_TRUE(f.run_until([&] { return f.seen.size() == 3; }));
    EXPECT_EQ(f.seen, (std::vector<std::string>{"a: 10.0.0.1", f.seen[1], "c: 10.0.0.1"}));
    EXPECT_EQ(f.asks, 3);
    EXPECT_EQ(melvid->connections(), 1u);
}

// KoraD does not answer the path request: the link is not up within its
// link-up time, and every lookup queued on it fails then, long before its
// own deadline. A later answer reaches nobody; once KoraD has answered,
// the next lookup asks again and is served.
TEST(MelvidLink, LookupsQueuedWhileTheLinkCannotComeUpFailAtOnce)
{
    cf_log_testing::lines_t log;
    link_fixture_t f("no-path", std::chrono::milliseconds(50));
    f.answer_at_once = false;
    request_t a(f.proxy), b(f.proxy), c(f.proxy), d(f.proxy);
    a.lookup_ad("admins", f.record("a"), std::chrono::minutes(1));
    b.lookup_ldap("cn=x", f.record("b"), std::chrono::minutes(1));
    c.lookup_ad("empty", f.record("c"), std::chrono::minutes(1));
    ASSERT_TRUE(f.run_until([&] { return f.seen.size() == 3; }));
    const std::string timed_out = ": error " + boost::system::error_code(boost::asio::error::timed_out).message();
    EXPECT_EQ(f.seen, (std::vector<std::string>{"a" + timed_out, "c" + timed_out, "b" + timed_out}));
    EXPECT_EQ(log.count("Error: MelviD client: IPC error: "), 1);
    f.answer_path();
    f.run_until([] { return false; });
    EXPECT_EQ(f.seen.size(), 3u);
    f.answer_at_once = true;
    d.lookup_ad("admins", f.record("d"), std::chrono::minutes(1));
    ASSERT_TRUE(f.run_until([&] { return f.seen.size() == 4; }));
    EXPECT_EQ(f.seen[3], "d: 10.0.0.1 192.0.2.0/24");
    EXPECT_EQ(f.asks, 2);
    EXPECT_EQ(f.standin.connections(), 1u);
}

TEST(MelvidLink, ClosedLinkFailsSentLookupsAndTheNextLookupReconnects)
{
    link_fixture_t f("close");
    f.standin.set_mode(melvid_mode_t::close);
    request_t a(f.proxy), b(f.proxy);
    a.lookup_ad("admins", f.record("a"));
    b.lookup_ad("empty", f.record("b"));
    ASSERT_TRUE(f.run_until([&] { return f.seen.size() == 2; }));
    EXPECT_EQ(f.seen[0].rfind("a: error ", 0), 0u) << f.seen[0];
    f.standin.set_mode(melvid_mode_t::answer);
    request_t c(f.proxy);
    c.lookup_ad("admins", f.record("c"));
    ASSERT_TRUE(f.run_until([&] { return f.seen.size() == 3; }));
    EXPECT_EQ(f.seen[2], "c: 10.0.0.1 192.0.2.0/24");
    EXPECT_EQ(f.standin.connections(), 2u);
}

// A frame length above the link's limit is refused before anything is
// allocated for it: a link failure, not a crash or a 4 GiB buffer.
TEST(MelvidLink, FrameAboveTheLimitFailsTheLink)
{
    link_fixture_t f("huge");
    f.standin.set_mode(melvid_mode_t::oversized);
    request_t a(f.proxy);
    a.lookup_ad("admins", f.record("a"));
    ASSERT_TRUE(f.run_until([&] { return f.seen.size() == 1; }));
    EXPECT_EQ(f.seen[0], "a: error Invalid IPC message size");
}

// A large answer is read on the worker pool: the loop runs on while it is
// out (a timer on it fires while the frame is held, waiting behind the
// gated pool), the small answer behind it waits its turn, and both come
// with their lines in the order MelviD sent them, the large one held for
// its reader. The frame leases the budget only while it is held.
TEST(MelvidLink, LargeAnswerIsReadOffTheLoopInItsTurn)
{
    qd::test_budget::install(std::uint64_t(1) << 30);
    link_fixture_t f("large");
    f.add_big_list(20000);
    melvid::testing::pool_gate_t gate(workers::shared_pool(f.io_service));
    request_t a(f.proxy), b(f.proxy);
    a.lookup_ad("big", [&](const boost::system::error_code& error, const lines_t& lines) {
        f.seen.push_back("a: " + error.message() + " " + std::to_string(lines.size()) + " " +
                         std::string(lines.back()) + (lines.keep() ? " held" : "") +
                         (gate.is_open() ? "" : " before the pool ran"));
    });
    b.lookup_ad("admins", f.record("b"));
    int held_ticks = 0;
    boost::asio::steady_timer timer(f.io_service);
    std::function<void()> tick = [&] {
        timer.expires_after(std::chrono::milliseconds(1));
        timer.async_wait([&](const boost::system::error_code& error) {
            if (error || f.seen.size() == 2)
                return;
            // Read only while the gate holds the pool.
            if (!gate.is_open() && qd::test_budget::held != 0 && ++held_ticks == 3)
                gate.open();
            tick();
        });
    };
    tick();
    ASSERT_TRUE(f.run_until([&] { return f.seen.size() == 2; }, 2000));
    EXPECT_EQ(f.seen, (std::vector<std::string>{"a: Success 20000 10.0.78.31/32 held", "b: 10.0.0.1 192.0.2.0/24"}));
    EXPECT_GE(held_ticks, 3);
    EXPECT_EQ(qd::test_budget::held, 0u);
    cf_budget_lease_t::install(nullptr);
}

// An answer the message budget cannot take fails its lookup alone, with
// the scan limit's error and one Warning naming MelviD's socket, whether
// the frame itself does not fit (refused on the loop, only its serial
// read) or its line views do not (refused on the pool); the link serves
// on and the budget is whole again.
TEST(MelvidLink, AnswerPastTheBudgetFailsItsLookupAlone)
{
    const std::size_t lines = 20000;
    for (const bool frame_fits : {false, true}) {
        SCOPED_TRACE(frame_fits ? "views refused" : "frame refused");
        cf_log_testing::lines_t log;
        link_fixture_t f("budget");
        f.add_big_list(lines);
        // Room for the frame (and its head) but not for its views, or
        // not for the frame.
        const std::uint64_t limit = frame_fits ? f.big_frame + 1024 : f.big_frame / 2;
        ASSERT_LT(limit, f.big_frame + lines * sizeof(std::string_view));
        qd::test_budget::install(limit);
        request_t a(f.proxy), b(f.proxy);
        a.lookup_ad("big", f.record("a"));
        b.lookup_ad("admins", f.record("b"));
        ASSERT_TRUE(f.run_until([&] { return f.seen.size() == 2; }, 2000));
        EXPECT_EQ(f.seen, (std::vector<std::string>{"a: error Scan limit reached", "b: 10.0.0.1 192.0.2.0/24"}));
        EXPECT_EQ(log.count("Warning: MelviD client ipc: answer from " + f.path + " (serial=1) of "), 1);
        EXPECT_EQ(log.count(" bytes refused: message budget of " + std::to_string(limit) + " bytes reached ("), 1);
        EXPECT_EQ(log.count("Error: "), 0);
        EXPECT_EQ(qd::test_budget::held, 0u);
        EXPECT_EQ(f.standin.connections(), 1u);
    }
    cf_budget_lease_t::install(nullptr);
}

TEST(MelvidLink, UnknownSerialIsDroppedAndWithdrawnLookupIgnoresItsAnswer)
{
    link_fixture_t f("serial");
    f.standin.set_mode(melvid_mode_t::unknown_serial);
    request_t a(f.proxy);
    a.lookup_ad("admins", f.record("a"));
    ASSERT_TRUE(f.run_until([&] { return f.standin.requests().size() == 1; }));
    f.run_until([] { return false; }); // the stray answer arrives meanwhile
    EXPECT_TRUE(f.seen.empty());

    f.standin.set_mode(melvid_mode_t::answer);
    f.standin.set_delay(std::chrono::milliseconds(50));
    auto b = std::make_unique<request_t>(f.proxy);
    b->lookup_ad("admins", f.record("b"));
    ASSERT_TRUE(f.run_until([&] { return f.standin.requests().size() == 2; }));
    b.reset();
    request_t c(f.proxy);
    c.lookup_ad("admins", f.record("c"));
    ASSERT_TRUE(f.run_until([&] { return !f.seen.empty(); }));
    EXPECT_EQ(f.seen, (std::vector<std::string>{"c: 10.0.0.1 192.0.2.0/24"}));
}

TEST(MelvidLink, ProtocolViolationsLeaveTheEventLoopWithTheirCode)
{
    const std::pair<melvid_mode_t, int> cases[] = {
        {melvid_mode_t::malformed, qz::EC_BAD_MESSAGE_FORMAT},
        {melvid_mode_t::no_serial, qz::EC_BAD_MESSAGE_FORMAT},
        {melvid_mode_t::check_response, qz::EC_MONITOR_IPC_ERROR},
    };
    // As in the daemon: protobuf's own complaints go to the log, where a
    // second Error line would show.
    ::install_protobuf_log_handler();
    for (const auto& [mode, code] : cases) {
        cf_log_testing::lines_t log;
        link_fixture_t f("violation");
        f.standin.set_mode(mode);
        request_t a(f.proxy);
        a.lookup_ad("admins", f.record("a"));
        int thrown = -1;
        try {
            f.run_until([] { return false; });
        } catch (const boost::system::system_error& e) {
            thrown = e.code().value();
        }
        EXPECT_EQ(thrown, code) << static_cast<int>(mode);
        EXPECT_TRUE(f.seen.empty());
        if (mode == melvid_mode_t::malformed) {
            std::vector<std::string> errors;
            for (const auto& line : log.lines())
                if (line.rfind("Error: ", 0) == 0)
                    errors.push_back(line);
            EXPECT_EQ(errors, (std::vector<std::string>{"Error: MelviD client ipc: bad IPC message format"}));
        }
    }
}

TEST(MelvidLink, StopWhileWaitingForThePathNeverAnswers)
{
    link_fixture_t f("stop");
    f.answer_at_once = false;
    request_t a(f.proxy);
    a.lookup_ad("admins", f.record("a"));
    f.proxy->stop();
    f.answer_path();
    f.run_until([] { return false; });
    EXPECT_TRUE(f.seen.empty());
    EXPECT_TRUE(f.standin.requests().empty());
}

} // namespace
} // namespace qd::melvid
