// A watcher of one engine's health, for the engine state collector.
//
// Modes: inactive (no subscription, timer stopped); waiting for an error
// (subscribed to the engine's state changes, timer stopped); waiting for
// ok (subscribed, and the engine's health test started every 10 seconds,
// counted from the previous test). `start` picks the mode from the state:
// EC_NOT_INSTALLED and EC_BAD_CONFIG leave the watcher inactive until the
// next start, EC_OK and EC_UNKNOWN_STATE wait for an error, anything else
// waits for ok. Every notification tells the delegate, which refreshes the
// stored states; a notification that changes the state's class changes
// the mode. `stop` makes the watcher inactive.
//
// The watcher reaches its engine only through the four hooks, and its
// clock and timer through `retest_timer_t`, so that tests fake both.
// Every line is logged at Debug: "Info collector: <name>: <text>".
#pragma once

#include "error.pb.h"
#include "quild_appinfo.pb.h"

#include <boost/asio/io_service.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace qd {

// The retest timer. Setting the expiry cancels a pending wait (its handler
// then runs with operation_aborted); `stop` is the clock's maximum.
class retest_timer_t {
public:
    using clock_t = std::chrono::steady_clock;
    using handler_t = std::function<void(const boost::system::error_code&)>;

    virtual ~retest_timer_t() = default;
    virtual clock_t::time_point now() const = 0;
    virtual clock_t::time_point expiry() const = 0;
    // Throws boost::system::system_error on failure.
    virtual void expires_at(clock_t::time_point when) = 0;
    virtual void async_wait(handler_t handler) = 0;
};

using timer_factory_t = std::function<std::unique_ptr<retest_timer_t>()>;

// Timers on the I/O service's steady clock.
timer_factory_t steady_timer_factory(boost::asio::io_service& io_service);

class engine_state_t : public std::enable_shared_from_this<engine_state_t> {
public:
    class delegate_t {
    public:
        virtual ~delegate_t() = default;
        virtual void on_state_changed() = 0;
    };

    // How a watcher reaches its engine and its field of the app info.
    struct hooks_t {
        std::string name;
        std::function<qz::ErrorCode()> get_state;
        // Stores the state; true when the field was absent or different.
        std::function<bool(qz::ErrorCode, qz::QuilDAppInfo&)> put_state;
        std::function<boost::signals2::connection(std::function<void()>)> subscribe;
        // Starts the health test; its outcome comes as a state change.
        std::function<void()> check;
    };

    static constexpr std::chrono::seconds retest_period{10};

    engine_state_t(delegate_t& delegate, hooks_t hooks, std::unique_ptr<retest_timer_t> timer);
    virtual ~engine_state_t();
    engine_state_t(const engine_state_t&) = delete;
    engine_state_t& operator=(const engine_state_t&) = delete;

    void start();
    void stop();

    qz::ErrorCode get_state() const { return hooks_.get_state(); }
    bool put_state(qz::ErrorCode state, qz::QuilDAppInfo& info) const { return hooks_.put_state(state, info); }
    const std::string& name() const noexcept { return hooks_.name; }

    enum class mode_t { inactive, waiting_for_error, waiting_for_ok };
    mode_t mode() const noexcept { return mode_; }

    static bool is_healthy(qz::ErrorCode state) noexcept;
    static bool is_unwatched(qz::ErrorCode state) noexcept;

private:
    void log(const std::string& text) const;
    void wait_for_error();
    void wait_for_ok();
    void on_error_signal();
    void on_ok_signal();
    void plan_next_test();
    void start_test(const boost::system::error_code& error);
    void stop_timer();
    void subscribe(void (engine_state_t::*slot)());

    delegate_t* delegate_;
    hooks_t hooks_;
    std::unique_ptr<retest_timer_t> timer_;
    boost::signals2::scoped_connection subscription_;
    mode_t mode_ = mode_t::inactive;
};

} // namespace qd
