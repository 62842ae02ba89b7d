/*
 * Follows one engine's health by switching between two waits. `start` chooses the first; after
 * that the engine's signals move the watcher from one to the other, and while it waits for ok,
 * `plan_next_test` and `start_test` call each other through the timer. Both waits share one
 * subscription and one timer. The watcher must be owned by a `shared_ptr` before `start`, since
 * slots and timer handlers take their pointers from it.
 */
#include "core/engine_state.h"

#include "framework/error.h"
#include "framework/log.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

namespace qd {

namespace {

class steady_retest_timer_t final : public retest_timer_t {
public:
    explicit steady_retest_timer_t(boost::asio::io_service& io_service) : timer_(io_service)
    {
        // The maximum marks a timer with no test planned, so a `stop` before the first plan finds
        // nothing to cancel.
        timer_.expires_at(clock_t::time_point::max());
    }
    clock_t::time_point now() const override { return clock_t::now(); }
    clock_t::time_point expiry() const override { return timer_.expiry(); }
    void expires_at(clock_t::time_point when) override { timer_.expires_at(when); }
    void async_wait(handler_t handler) override { timer_.async_wait(std::move(handler)); }

private:
    boost::asio::steady_timer timer_;
};

} // namespace

timer_factory_t steady_timer_factory(boost::asio::io_service& io_service)
{
    // Holds the service by reference: it must outlive the factory and the timers made from it.
    return [&io_service] { return std::make_unique<steady_retest_timer_t>(io_service); };
}

engine_state_t::engine_state_t(delegate_t& delegate, hooks_t hooks, std::unique_ptr<retest_timer_t> timer)
    : delegate_(&delegate), hooks_(std::move(hooks)), timer_(std::move(timer))
{
}

engine_state_t::~engine_state_t() = default;

// An unknown state counts as healthy, so an engine that has reported nothing yet is not retested
// by the timer.
bool engine_state_t::is_healthy(qz::ErrorCode state) noexcept
{
    return state == qz::EC_OK || state == qz::EC_UNKNOWN_STATE;
}

bool engine_state_t::is_unwatched(qz::ErrorCode state) noexcept
{
    return state == qz::EC_NOT_INSTALLED || state == qz::EC_BAD_CONFIG;
}

void engine_state_t::log(const std::string& text) const
{
    cf_log_t::log(cf_log_t::Debug, "Info collector: ", hooks_.name, ": ", text);
}

void engine_state_t::start()
{
    log("start");
    const qz::ErrorCode state = get_state();
    if (is_unwatched(state))
        return;
    if (is_healthy(state))
        wait_for_error();
    else
        wait_for_ok();
}

void engine_state_t::stop()
{
    log("stop");
    if (timer_->expiry() != retest_timer_t::clock_t::time_point::max())
        stop_timer();
    subscription_.disconnect();
    mode_ = mode_t::inactive;
}

void engine_state_t::stop_timer()
{
    log("stop timer");
    try {
        // Moving the expiry cancels the pending wait, whose handler then gets an error and returns
        // from `start_test`.
        timer_->expires_at(retest_timer_t::clock_t::time_point::max());
    } catch (const boost::system::system_error& e) {
        throw boost::system::system_error(e.code(), "expires_at");
    }
}

void engine_state_t::subscribe(void (engine_state_t::*slot)())
{
    // A strong pointer in the slot would let the engine's signal keep the watcher alive. Assigning
    // `subscription_` disconnects the previous slot, so only one mode listens at a time.
    std::weak_ptr<engine_state_t> weak = weak_from_this();
    subscription_ = hooks_.subscribe([weak, slot] {
        if (auto self = weak.lock())
            ((*self).*slot)();
    });
}

void engine_state_t::wait_for_error()
{
    log("wait for error");
    mode_ = mode_t::waiting_for_error;
    subscribe(&engine_state_t::on_error_signal);
}

void engine_state_t::on_error_signal()
{
    // Keeps the watcher alive to the end of the call, although `wait_for_ok` replaces the very
    // subscription that led here.
    auto self = shared_from_this();
    const qz::ErrorCode state = get_state();
    if (!is_healthy(state)) {
        log("error occured: " + qz::enum_text(state));
        wait_for_ok();
    }
    // Told after the mode is settled, and also when the mode did not change.
    delegate_->on_state_changed();
}

void engine_state_t::wait_for_ok()
{
    log("wait for ok");
    mode_ = mode_t::waiting_for_ok;
    subscribe(&engine_state_t::on_ok_signal);
    plan_next_test();
}

void engine_state_t::on_ok_signal()
{
    auto self = shared_from_this();
    log("state ok occured");
    // While the engine is still unhealthy, the mode and the planned test stay as they are.
    if (is_healthy(get_state())) {
        stop_timer();
        wait_for_error();
    }
    delegate_->on_state_changed();
}

void engine_state_t::plan_next_test()
{
    log("plan next test over 10 seconds");
    using clock_t = retest_timer_t::clock_t;
    const clock_t::time_point now = timer_->now();
    // Caps the sum, which would overflow within 10 s of the clock's maximum. Normally a clock at
    // 100 s plans the test for 110 s.
    const clock_t::time_point when =
        now > clock_t::time_point::max() - retest_period ? clock_t::time_point::max() : now + retest_period;
    try {
        timer_->expires_at(when);
    } catch (const boost::system::system_error& e) {
        throw boost::system::system_error(e.code(), "expires_from_now");
    }
    // The strong pointer keeps the watcher alive as long as the wait is pending; cancelling the
    // wait releases it.
    timer_->async_wait(
        [self = shared_from_this()](const boost::system::error_code& error) { self->start_test(error); });
}

void engine_state_t::start_test(const boost::system::error_code& error)
{
    if (error)
        return;
    // A handler already queued when the expiry moves can no longer be cancelled and arrives
    // without an error. If `stop` set the maximum at 110 s, the clock is still below the expiry
    // and the stale call is dropped.
    if (timer_->now() < timer_->expiry())
        return;
    log("start test");
    hooks_.check();
    // A test whose outcome arrived at once may have found the engine
    // healthy: then there is nothing left to retest.
    if (mode_ == mode_t::waiting_for_ok)
        plan_next_test();
}

} // namespace qd
