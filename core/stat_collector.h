// Per-second request statistics of the four front ends, sent to KoraD.
//
// From construction until the shutdown signal, every second the current
// `qz::QuilDAppStat` goes to the tie (MY_STAT_NOTIFICATION) and a fresh one
// takes its place, whose four `RequestStat`s carry as `base` the requests
// still in progress (old base + in - handled, never below 0). The rules
// engine counts through the operations below; they never fail. Interfaces
// outside 1-3 count as native; a reason outside 0-3 counts nothing.
#pragma once

#include "core/interface.h"

#include "quild_appstat.pb.h"

#include <boost/asio/io_service.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>

#include <chrono>
#include <memory>

namespace qd {

class inventory_t;

namespace korad {
class tie_t;
}

class stat_collector_t {
public:
    // Reasons of the blocked counts.
    enum reason_t : int { reason_threat = 0, reason_url = 1, reason_spam = 2, reason_other = 3 };

    static constexpr std::chrono::seconds tick_period{1};

    stat_collector_t(inventory_t& inventory, boost::asio::io_service& io_service, korad::tie_t& tie);
    // The same on any shutdown signal, with any period (tests).
    stat_collector_t(boost::signals2::signal<void()>& shutdown_signal, boost::asio::io_service& io_service,
                     korad::tie_t& tie, std::chrono::steady_clock::duration period = tick_period);
    ~stat_collector_t();
    stat_collector_t(const stat_collector_t&) = delete;
    stat_collector_t& operator=(const stat_collector_t&) = delete;

    qz::RequestStat& get_request_stat(int interface);
    void count_in(int interface);
    void count_passed(int interface);
    void count_error(int interface);
    void count_repacked(int interface, int reason);
    void count_rejected(int interface, int reason);
    static void count_blocked(qz::BlockedRequestStat& stat, int reason);

    // The counts of the running interval.
    const qz::QuilDAppStat& current() const noexcept { return *current_; }

    // base of `next` from `old`: old base + in - handled, at least 0.
    static void carry_base(const qz::RequestStat& old, qz::RequestStat& next);

private:
    void schedule_tick();
    void on_tick(const boost::system::error_code& error);
    void on_shutdown();

    korad::tie_t& tie_;
    const std::chrono::steady_clock::duration period_;
    boost::signals2::scoped_connection shutdown_connection_;
    std::unique_ptr<qz::QuilDAppStat> current_;
    boost::asio::steady_timer timer_;
};

} // namespace qd
