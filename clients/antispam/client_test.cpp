// The anti-spam client against the ULM stand-in: checks, serials and
// replies, the idle stop, the health test.
#include "clients/antispam/test_client_fixture.h"

#include "framework/budget_lease.h"

#include <memory>

namespace qd::antispam {
namespace {

// With `automatic` off the provider holds the path handler until `answer`, so all three checks
// wait in the client with no link. They must share the one path request and go out over one
// connection as serials 0, 1, 2.
TEST_F(AntispamClient, ChecksBeforeThePathShareOneRequestAndGoInSerialOrder)
{
    provider.automatic = false;
    result_t a, b, c;
    check(scored(10), a);
    check(scored(20), b);
    check(scored(30), c);
    EXPECT_EQ(provider.requests, 1);
    EXPECT_EQ(client->pending_checks(), 3u);
    // Runs the held handler here and now. The connect and the three sends still need the I/O
    // service, so the results are waited for next.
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

// Silent mode leaves every answer to the test, which fixes which serials are finished, pending or
// withdrawn at each step. The first half covers plain growth from 0 and late answers, the second
// the wrap of the 32-bit counter.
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
    // Frames arrive in order on the one stream, so once this answer has reached `c` the repeated
    // one for serial 1 has been read too. A score of 99 in `c` would mean it was taken for the
    // wrong check.
    server->send(reply_frame(2, true, false, 33));
    ASSERT_TRUE(run_until([&] { return c.calls == 1; }));
    EXPECT_EQ(c.report.score().score(), 33);
    // Check `d` keeps serial 3 pending to the end of the test; the counter is later set back to 3
    // to run into it.
    EXPECT_EQ(d.calls, 0);

    // Past the maximum the serials wrap to 0, passing over a withdrawn
    // check whose answer may still come (4294967295) and a pending one (3).
    result_t e, f, g;
    client->withdraw(0); // long finished: nothing
    // Two below the wrap: `e` takes 4294967294 and the check to be withdrawn takes 4294967295.
    client->set_next_serial(0xfffffffeu);
    check(scored(5), e);
    const std::uint32_t withdrawn = client->async_check(scored(6), [](auto&&...) { ADD_FAILURE(); });
    EXPECT_EQ(withdrawn, 0xffffffffu);
    // The withdrawn check must have reached the server first: only a request already sent can
    // still be answered, and only then does its serial have to stay reserved.
    ASSERT_TRUE(run_until([&] { return server->requests().size() == 6; }));
    client->withdraw(withdrawn);
    // The counter points at the withdrawn serial, so `f` passes over it and takes 0, which is free
    // because `a` was answered long ago.
    client->set_next_serial(0xffffffffu);
    check(scored(7), f);
    // Serial 3 still belongs to `d`, so `g` takes 4.
    client->set_next_serial(3);
    check(scored(8), g);
    ASSERT_TRUE(run_until([&] { return server->requests().size() == 8; }));
    EXPECT_EQ(serials(), (std::vector<std::uint32_t>{0, 1, 2, 3, 0xfffffffeu, 0xffffffffu, 0, 4}));
    // The late answer to the withdrawn check goes first. It must neither run that check's
    // callback, which fails the test, nor give its 66 to `f`.
    server->send(reply_frame(0xffffffffu, true, false, 66));
    server->send(reply_frame(0, true, false, 44));
    ASSERT_TRUE(run_until([&] { return f.calls == 1; }));
    EXPECT_EQ(f.report.score().score(), 44);
    EXPECT_EQ(client->pending_checks(), 3u); // d, e, g
}

// The handler tags record the order of the callbacks, which follows the order of the replies (1,
// then 0) and not that of the requests.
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
    // The wait above may end before the last frame, the repeat for serial 1, has been read. The
    // extra 50 ms let it arrive, so that `b.calls` staying at 1 means something.
    io.restart();
    io.run_for(std::chrono::milliseconds(50));
    EXPECT_EQ(order, (std::vector<std::uint32_t>{1, 0}));
    EXPECT_EQ(b.calls, 1);
    // The first reply for serial 1 held a report and an error. The error decides, with the code
    // `reply_frame` puts in, and the report handed over is empty.
    EXPECT_EQ(b.error, qz::make_error_code(qz::EC_NOT_READY));
    EXPECT_FALSE(b.report.has_score());
    EXPECT_EQ(a.calls, 1);
    EXPECT_FALSE(a.error);
    EXPECT_EQ(a.report.score().score(), 42);
    EXPECT_EQ(client->state(), qz::EC_OK);
}

// ULM's answer is held in the message budget while its check reads it: one
// the budget cannot take fails its check, never scores it.
TEST_F(AntispamClient, AnswerPastTheBudgetFailsItsCheck)
{
    // Static because a local class cannot use the automatic variables of the function around it.
    static std::uint64_t limit = 0;
    struct share_t final : cf_budget_lease_t::share_t {
        bool resize(std::uint64_t bytes) noexcept override { return bytes <= limit; }
    };
    cf_budget_lease_t::install(
        []() -> std::unique_ptr<cf_budget_lease_t::share_t> { return std::make_unique<share_t>(); });
    const struct {
        std::uint64_t limit;
        bool scored;
    } cases[] = {{0, false}, {1u << 20, true}};
    // With limit 0 a request for even one byte is refused; with 1048576 the small answer fits.
    // Both cases use the same client, so the refused answer must also leave it able to run the
    // next check.
    for (const auto& c : cases) {
        limit = c.limit;
        result_t a;
        check(scored(80), a);
        ASSERT_TRUE(run_until([&] { return a.calls == 1; }));
        EXPECT_EQ(!a.error, c.scored) << c.limit;
        EXPECT_EQ(a.report.has_score(), c.scored) << c.limit;
        if (!c.scored) {
            EXPECT_EQ(a.error, qz::make_error_code(qz::EC_LIMIT_REACHED));
        }
    }
    // Takes the test's share out again, so that later tests in the same process do not run under
    // its limit.
    cf_budget_lease_t::install(nullptr);
}

// An error answer carrying the code of success is still a failure: the
// message is never scored 0 by it.
TEST_F(AntispamClient, ErrorCarryingSuccessIsStillAFailure)
{
    server->set_mode(standin::ulm_mode_t::error);
    // Passed on unchanged, this code would read as no error to the caller, so the client has to
    // put one of its own in its place.
    server->set_error_code(qz::EC_OK);
    result_t a;
    check(scored(80), a);
    ASSERT_TRUE(run_until([&] { return a.calls == 1; }));
    EXPECT_EQ(a.error, qz::make_error_code(qz::EC_PROTOCOL_VIOLATION));
    EXPECT_FALSE(a.report.has_score());
}

TEST_F(AntispamClient, IdleLinkStopsAfterAPeriodWithoutPendingChecks)
{
    client_limits_t limits;
    limits.idle_period = std::chrono::milliseconds(300);
    // Replaces the client from `SetUp`, which has the default limits and has not linked yet.
    make_client(limits);
    server->set_mode(standin::ulm_mode_t::silent);
    result_t a;
    check(scored(1), a);
    ASSERT_TRUE(run_until([&] { return server->requests().size() == 1; }));
    // A period that ends with a check pending keeps the link.
    io.restart();
    // 400 ms is longer than the 300 ms period, so at least one period ends while `a` is
    // unanswered.
    io.run_for(std::chrono::milliseconds(400));
    EXPECT_TRUE(client->linked());
    EXPECT_EQ(log.count("Info: Stopping Antispam client on idle"), 0);
    server->send(reply_frame(0, true, false));
    ASSERT_TRUE(run_until([&] { return !client->linked(); }));
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(log.count("Info: Stopping Antispam client on idle"), 1);
    // An idle stop is no failure: the state goes back to unknown, as before the first link.
    EXPECT_EQ(client->state(), qz::EC_UNKNOWN_STATE);
    EXPECT_EQ(log.count("Debug: Antispam state Success -> Subsystem state is unknown"), 1);

    server->set_mode(standin::ulm_mode_t::answer);
    result_t b;
    check(scored(2), b);
    ASSERT_TRUE(run_until([&] { return b.calls == 1; }));
    EXPECT_FALSE(b.error);
    // The path is not kept across the stop: the next check asks the provider again and makes a
    // second connection.
    EXPECT_EQ(provider.requests, 2);
    EXPECT_EQ(server->connections_accepted(), 2u);
    EXPECT_EQ(states, (std::vector<qz::ErrorCode>{qz::EC_OK, qz::EC_UNKNOWN_STATE, qz::EC_OK}));
}

// The health test is an ordinary request with a serial and the bare line end as its message. It
// counts as a pending check until its answer arrives, though no caller waits for it.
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
    // The fixture holds the client's shared pointer, so this ends it with serial 0 unanswered. The
    // reply sent afterwards must not reach the callback, which writes to `a`.
    client.reset();
    server->send(reply_frame(0, true, false));
    io.restart();
    io.run_for(std::chrono::milliseconds(100));
    EXPECT_EQ(a.calls, 0);
}

} // namespace
} // namespace qd::antispam
