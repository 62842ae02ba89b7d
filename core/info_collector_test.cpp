// The engine state collector over fake engines at their health seam and a
// clock the test drives.
#include "framework/test_log_lines.h"
#include "core/info_collector.h"

#include "framework/log.h"
#include "framework/log_testing.h"

#include <boost/asio/error.hpp>
#include <boost/signals2/signal.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace qd {
namespace {

// A clock that moves only when the test says, and timers on it. A timer
// whose expiry is reached fires its waiting handler; setting the expiry
// aborts the waiting handler. Handlers run in the order they became due.
class manual_clock_t {
public:
    using clock_t = retest_timer_t::clock_t;

    class timer_t final : public retest_timer_t {
    public:
        // The clock keeps a plain pointer to each timer, so it must outlive every timer its
        // factory made.
        explicit timer_t(manual_clock_t& clock) : clock_(clock) { clock_.timers_.push_back(this); }
        // A handler still waiting is dropped with the timer and not called, not even with an
        // abort. One already moved to due_ stays there and still runs.
        ~timer_t() override { clock_.timers_.erase(std::find(clock_.timers_.begin(), clock_.timers_.end(), this)); }
        clock_t::time_point now() const override { return clock_.now_; }
        clock_t::time_point expiry() const override { return expiry_; }
        void expires_at(clock_t::time_point when) override
        {
            // The abort is queued, not called here, so code that moves a timer is not re-entered;
            // the old handler gets it at the next run or advance. Taking the handler out of the
            // timer keeps it from firing twice.
            expiry_ = when;
            if (handler_)
                clock_.due_.push_back({std::exchange(handler_, nullptr), boost::asio::error::operation_aborted});
        }
        void async_wait(handler_t handler) override { handler_ = std::move(handler); }

        handler_t handler_;
        clock_t::time_point expiry_ = clock_t::time_point::max();

    private:
        manual_clock_t& clock_;
    };

    timer_factory_t factory()
    {
        return [this] { return std::make_unique<timer_t>(*this); };
    }

    // Moves the clock on and runs what became due (aborted waits too).
    void advance(std::chrono::milliseconds by)
    {
        // Each timer fires at most once per advance, since the timers are looked at before any
        // handler runs. With a 10-second retest, one advance of 30 seconds gives one check and
        // three advances of 10 seconds give three, so tests that count checks move in steps.
        // Timers due together are queued in the order of their creation, behind aborts already
        // waiting.
        now_ += by;
        for (timer_t* timer : timers_)
            if (timer->handler_ && timer->expiry_ <= now_)
                due_.push_back({std::exchange(timer->handler_, nullptr), {}});
        run();
    }
    void run()
    {
        while (!due_.empty()) {
            // The entry is moved out and erased before the call because a handler may append to
            // due_, which could move the elements. The loop also runs what handlers add.
            auto [handler, error] = std::move(due_.front());
            due_.erase(due_.begin());
            handler(error);
        }
    }
    int armed() const
    {
        return int(std::count_if(timers_.begin(), timers_.end(), [](timer_t* t) { return t->handler_ != nullptr; }));
    }

private:
    clock_t::time_point now_{std::chrono::hours(1)};
    std::vector<timer_t*> timers_;
    std::vector<std::pair<retest_timer_t::handler_t, boost::system::error_code>> due_;
};

// An engine with the health seam; `checks` counts its health tests, whose
// outcome `on_check` may set.
struct fake_engine_t {
    // The collector counts this default as healthy: an untouched fake is watched for errors and
    // gets no retest.
    qz::ErrorCode state_ = qz::EC_UNKNOWN_STATE;
    int checks = 0;
    std::function<void()> on_check;
    boost::signals2::signal<void()> state_changed;

    qz::ErrorCode state() const { return state_; }
    void async_check_state()
    {
        // The count goes up before on_check, which runs inside the call, so an outcome it sets
        // reaches the collector while the check is still in progress.
        ++checks;
        if (on_check)
            on_check();
    }
    void set(qz::ErrorCode s)
    {
        // Signals even if the state is the same, which lets tests send a notification without a
        // change. Assigning state_ directly does the opposite: the state changes and nobody is
        // told.
        state_ = s;
        state_changed();
    }
};

using log_lines_t = cf_log_testing::lines_t;

using info_t = qz::QuilDAppInfo;

// The engines, the clock, the shutdown signal and the sent list are declared before the collector,
// whose hooks and callbacks refer to them, so they are destroyed after it.
class InfoCollector : public ::testing::Test {
protected:
    log_lines_t log;
    manual_clock_t clock;
    fake_engine_t dnsxl, kuv, scan, antispam;
    boost::signals2::signal<void()> shutdown;
    std::vector<std::pair<std::uint32_t, std::string>> sent;
    std::unique_ptr<info_collector_t> collector;

    void SetUp() override
    {
        info_collector_t::environment_t environment;
        // This order decides the order of the watchers' start and stop log lines. Each entry binds
        // an engine to the has, get and set methods of one field; mixing fields within an entry
        // would compare one and write another.
        environment.engines = {
            info_collector_t::hooks_of("DNSXL", dnsxl, &info_t::has_dnsxl_state, &info_t::dnsxl_state,
                                       &info_t::set_dnsxl_state),
            info_collector_t::hooks_of("KUV", kuv, &info_t::has_kuv_state, &info_t::kuv_state, &info_t::set_kuv_state),
            info_collector_t::hooks_of("SCAN ENGINE", scan, &info_t::has_scan_state, &info_t::scan_state,
                                       &info_t::set_scan_state),
            info_collector_t::hooks_of("ANTISPAM", antispam, &info_t::has_antispam_state, &info_t::antispam_state,
                                       &info_t::set_antispam_state),
        };
        environment.send_info = [this](std::uint32_t revision, const info_t& info) {
            // Kept as text, in which unset fields are missing, so an equal string also proves
            // which fields were present.
            sent.emplace_back(revision, info.ShortDebugString());
        };
        environment.make_timer = clock.factory();
        environment.shutdown_signal = &shutdown;
        collector = std::make_unique<info_collector_t>(std::move(environment));
    }

    void apply(std::uint32_t revision)
    {
        collector->stop();
        collector->start(revision);
    }

    std::vector<std::pair<std::uint32_t, std::string>> take_sent() { return std::exchange(sent, {}); }

    static std::string all(const char* dnsxl, const char* kuv, const char* scan, const char* antispam)
    {
        return std::string("scan_state: ") + scan + " kuv_state: " + kuv + " antispam_state: " + antispam +
               " dnsxl_state: " + dnsxl;
    }
};

TEST_F(InfoCollector, NothingIsSentBeforeTheFirstStart)
{
    antispam.set(qz::EC_NOT_READY);
    clock.advance(std::chrono::minutes(1));
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(antispam.checks, 0);
}

TEST_F(InfoCollector, FirstApplySendsAllFourThenOnlyChangesOrANewRevision)
{
    apply(3);
    EXPECT_EQ(take_sent(),
              (std::vector<std::pair<std::uint32_t, std::string>>{
                  {3, all("EC_UNKNOWN_STATE", "EC_UNKNOWN_STATE", "EC_UNKNOWN_STATE", "EC_UNKNOWN_STATE")}}));
    apply(3);
    EXPECT_TRUE(take_sent().empty());
    apply(4);
    EXPECT_EQ(take_sent().size(), 1u);
    // A state that changed between applies while not watched.
    collector->stop();
    // Nobody listens between stop and start, so the change is found by comparing with the stored
    // states when start runs. The revision is still 4, so the KUV change alone causes the message,
    // which nevertheless carries all four states.
    kuv.set(qz::EC_OK);
    EXPECT_TRUE(sent.empty());
    collector->start(4);
    EXPECT_EQ(take_sent(), (std::vector<std::pair<std::uint32_t, std::string>>{
                               {4, all("EC_UNKNOWN_STATE", "EC_OK", "EC_UNKNOWN_STATE", "EC_UNKNOWN_STATE")}}));
}

TEST_F(InfoCollector, HealthyEngineIsWatchedForErrorsOnlyAndNeverRetested)
{
    scan.state_ = qz::EC_UNKNOWN_STATE;
    apply(1);
    take_sent();
    clock.advance(std::chrono::seconds(35));
    EXPECT_EQ(scan.checks, 0);
    EXPECT_EQ(clock.armed(), 0);
    // One info per change, none for a notification without one.
    scan.set(qz::EC_OK);
    EXPECT_EQ(take_sent().size(), 1u);
    scan.set(qz::EC_OK);
    EXPECT_TRUE(take_sent().empty());
}

TEST_F(InfoCollector, FailingEngineIsRetestedEveryTenSecondsUntilItRecovers)
{
    antispam.state_ = qz::EC_LINK_DISCONNECTED;
    apply(1);
    take_sent();
    log.take();
    // One millisecond short of the interval: 9999 ms gives no check, 10000 ms gives the first.
    clock.advance(std::chrono::milliseconds(9999));
    EXPECT_EQ(antispam.checks, 0);
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(antispam.checks, 1);
    clock.advance(std::chrono::seconds(10));
    EXPECT_EQ(antispam.checks, 2);
    // A repeated failing state: a line, no message, the mode unchanged.
    antispam.set(qz::EC_LINK_DISCONNECTED);
    EXPECT_TRUE(take_sent().empty());
    // Just one more check comes, 30 seconds after the apply, so the repeated failure added no
    // second timer.
    clock.advance(std::chrono::seconds(10));
    EXPECT_EQ(antispam.checks, 3);
    // Checks at 10, 20 and 30 seconds give three pairs of lines; the notification falls between
    // the second and the third. The next test is planned right after the current one starts,
    // without waiting for its result.
    EXPECT_EQ(log.take(), (std::vector<std::string>{
                              "Debug: Info collector: ANTISPAM: start test",
                              "Debug: Info collector: ANTISPAM: plan next test over 10 seconds",
                              "Debug: Info collector: ANTISPAM: start test",
                              "Debug: Info collector: ANTISPAM: plan next test over 10 seconds",
                              "Debug: Info collector: ANTISPAM: state ok occured",
                              "Debug: Info collector: ANTISPAM: start test",
                              "Debug: Info collector: ANTISPAM: plan next test over 10 seconds",
                          }));
    // Recovery: the timer stops and one message carries the new state.
    antispam.set(qz::EC_OK);
    EXPECT_EQ(take_sent(), (std::vector<std::pair<std::uint32_t, std::string>>{
                               {1, all("EC_UNKNOWN_STATE", "EC_UNKNOWN_STATE", "EC_UNKNOWN_STATE", "EC_OK")}}));
    EXPECT_EQ(log.take(), (std::vector<std::string>{"Debug: Info collector: ANTISPAM: state ok occured",
                                                    "Debug: Info collector: ANTISPAM: stop timer",
                                                    "Debug: Info collector: ANTISPAM: wait for error",
                                                    "Debug: Info collector: sending appinfo: "
                                                    "scan_state: EC_UNKNOWN_STATE kuv_state: EC_UNKNOWN_STATE "
                                                    "antispam_state: EC_OK dnsxl_state: EC_UNKNOWN_STATE"}));
    clock.advance(std::chrono::seconds(60));
    EXPECT_EQ(antispam.checks, 3);
}

TEST_F(InfoCollector, ErrorWhileWatchedStartsTheRetestsAndRecoveryFromATestStopsThem)
{
    apply(1);
    take_sent();
    log.take();
    dnsxl.set(qz::EC_NOT_READY);
    EXPECT_EQ(take_sent().size(), 1u);
    // The watcher changes over first, which includes planning the first retest, and the message
    // follows.
    EXPECT_EQ(log.take(), (std::vector<std::string>{
                              "Debug: Info collector: DNSXL: error occured: Not ready",
                              "Debug: Info collector: DNSXL: wait for ok",
                              "Debug: Info collector: DNSXL: plan next test over 10 seconds",
                              "Debug: Info collector: sending appinfo: scan_state: EC_UNKNOWN_STATE kuv_state: "
                              "EC_UNKNOWN_STATE antispam_state: EC_UNKNOWN_STATE dnsxl_state: EC_NOT_READY",
                          }));
    // The health test finds it healthy at once.
    dnsxl.on_check = [this] { dnsxl.set(qz::EC_OK); };
    // The recovery is signalled from inside the check, while the timer's handler is still running,
    // so no next test may be left armed after it.
    clock.advance(std::chrono::seconds(10));
    EXPECT_EQ(dnsxl.checks, 1);
    EXPECT_EQ(take_sent().size(), 1u);
    EXPECT_EQ(clock.armed(), 0);
    clock.advance(std::chrono::seconds(30));
    EXPECT_EQ(dnsxl.checks, 1);
}

TEST_F(InfoCollector, NotInstalledOrBadConfigAtTheApplyIsNotWatchedUntilTheNext)
{
    dnsxl.state_ = qz::EC_NOT_INSTALLED;
    kuv.state_ = qz::EC_BAD_CONFIG;
    apply(1);
    take_sent();
    // On a watched engine the first change would start retests and the second would be reported;
    // here neither happens, as both engines were left unwatched at the apply.
    dnsxl.set(qz::EC_NOT_READY);
    kuv.set(qz::EC_OK);
    clock.advance(std::chrono::seconds(30));
    EXPECT_TRUE(take_sent().empty());
    EXPECT_EQ(dnsxl.checks + kuv.checks, 0);
    // The same revision again, so the message is due to the two changed states. DNSXL is now
    // watched and, being not ready, gets its first check 10 seconds later.
    apply(1);
    EXPECT_EQ(take_sent(), (std::vector<std::pair<std::uint32_t, std::string>>{
                               {1, all("EC_NOT_READY", "EC_OK", "EC_UNKNOWN_STATE", "EC_UNKNOWN_STATE")}}));
    clock.advance(std::chrono::seconds(10));
    EXPECT_EQ(dnsxl.checks, 1);
}

TEST_F(InfoCollector, StopLeavesEveryWatcherInactive)
{
    scan.state_ = qz::EC_NOT_READY;
    apply(1);
    log.take();
    collector->stop();
    EXPECT_EQ(log.take(), (std::vector<std::string>{
                              "Debug: Info collector: DNSXL: stop",
                              "Debug: Info collector: KUV: stop",
                              "Debug: Info collector: SCAN ENGINE: stop",
                              "Debug: Info collector: SCAN ENGINE: stop timer",
                              "Debug: Info collector: ANTISPAM: stop",
                          }));
    // Delivers the aborted wait with the clock standing still, before the 30 seconds show that it
    // planned nothing new.
    clock.run();
    clock.advance(std::chrono::seconds(30));
    scan.set(qz::EC_OK);
    antispam.set(qz::EC_NOT_READY);
    EXPECT_EQ(scan.checks, 0);
    EXPECT_TRUE(take_sent().size() == 1u) << "only the first apply";
}

TEST_F(InfoCollector, StartLogsEachWatchersMode)
{
    kuv.state_ = qz::EC_NOT_INSTALLED;
    antispam.state_ = qz::EC_LINK_DISCONNECTED;
    collector->start(1);
    // The states are sent before the first watcher starts. KUV is not installed, so it gets a
    // start line but no mode.
    const std::vector<std::string> expected = {
        "Debug: Info collector: sending appinfo: scan_state: EC_UNKNOWN_STATE kuv_state: EC_NOT_INSTALLED "
        "antispam_state: EC_LINK_DISCONNECTED dnsxl_state: EC_UNKNOWN_STATE",
        "Debug: Info collector: DNSXL: start",
        "Debug: Info collector: DNSXL: wait for error",
        "Debug: Info collector: KUV: start",
        "Debug: Info collector: SCAN ENGINE: start",
        "Debug: Info collector: SCAN ENGINE: wait for error",
        "Debug: Info collector: ANTISPAM: start",
        "Debug: Info collector: ANTISPAM: wait for ok",
        "Debug: Info collector: ANTISPAM: plan next test over 10 seconds",
    };
    EXPECT_EQ(log.take(), expected);
}

TEST_F(InfoCollector, ShutdownStopsAndReleasesTheWatchers)
{
    antispam.state_ = qz::EC_NOT_READY;
    apply(1);
    take_sent();
    log.take();
    shutdown();
    const auto lines = log.take();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "Debug: Info collector: shutdown");
    // A wait aborted by the shutdown runs only now, after the watchers are gone, and must not
    // touch them.
    clock.run();
    clock.advance(std::chrono::seconds(30));
    antispam.set(qz::EC_OK);
    EXPECT_EQ(antispam.checks, 0);
    EXPECT_TRUE(sent.empty());
    // With no slot left, the engine can signal later without reaching a released watcher.
    EXPECT_EQ(antispam.state_changed.num_slots(), 0u);
    collector->start(2);
    collector->stop();
    EXPECT_TRUE(sent.empty());
}

} // namespace
} // namespace qd
