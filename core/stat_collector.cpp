/*
 * Counts requests into current_ and, on a repeating timer, swaps it for a new message and hands
 * the finished one to the tie. Each count picks the front end's part of the message and adds one
 * by a plain read and write, so counting and ticking must not run at the same time on different
 * threads. The timer is armed by the constructor and again at the end of each tick, until the
 * shutdown signal or the destructor cancels it.
 */
#include "core/stat_collector.h"

#include "core/inventory.h"
#include "core/korad_tie.h"

#include "framework/error.h"
#include "framework/log.h"

#include <cstdint>

namespace qd {

namespace {

// The mutable accessors create the part if it is absent, so merely asking for a front end marks it
// as present in the message sent.
qz::RequestStat* select(qz::QuilDAppStat& stat, int interface)
{
    switch (interface) {
    case milter_interface:
        return stat.mutable_milter();
    case spamd_interface:
        return stat.mutable_spamd();
    case rspamd_interface:
        return stat.mutable_rspamd();
    default:
        return stat.mutable_native();
    }
}

std::uint64_t blocked_sum(const qz::BlockedRequestStat& s)
{
    // Widening the first operand makes the whole sum 64-bit, so four large 32-bit counts cannot
    // wrap.
    return std::uint64_t(s.threat()) + s.url() + s.spam() + s.other();
}

} // namespace

stat_collector_t::stat_collector_t(inventory_t& inventory, boost::asio::io_service& io_service, korad::tie_t& tie)
    : stat_collector_t(inventory.shutdown_signal, io_service, tie)
{
}

stat_collector_t::stat_collector_t(boost::signals2::signal<void()>& shutdown_signal,
                                   boost::asio::io_service& io_service, korad::tie_t& tie,
                                   std::chrono::steady_clock::duration period)
    : tie_(tie), period_(period), current_(std::make_unique<qz::QuilDAppStat>()), timer_(io_service)
{
    shutdown_connection_ = shutdown_signal.connect([this] { on_shutdown(); });
    schedule_tick();
}

stat_collector_t::~stat_collector_t()
{
    boost::system::error_code ignored;
    timer_.cancel(ignored);
}

qz::RequestStat& stat_collector_t::get_request_stat(int interface) { return *select(*current_, interface); }

void stat_collector_t::count_in(int interface)
{
    qz::RequestStat& stat = get_request_stat(interface);
    stat.set_in(stat.in() + 1);
}

void stat_collector_t::count_passed(int interface)
{
    qz::HandledRequestStat& out = *get_request_stat(interface).mutable_out();
    out.set_passed(out.passed() + 1);
}

void stat_collector_t::count_error(int interface)
{
    qz::HandledRequestStat& out = *get_request_stat(interface).mutable_out();
    out.set_errors(out.errors() + 1);
}

void stat_collector_t::count_repacked(int interface, int reason)
{
    count_blocked(*get_request_stat(interface).mutable_out()->mutable_repacked(), reason);
}

void stat_collector_t::count_rejected(int interface, int reason)
{
    count_blocked(*get_request_stat(interface).mutable_out()->mutable_rejected(), reason);
}

void stat_collector_t::count_blocked(qz::BlockedRequestStat& stat, int reason)
{
    switch (reason) {
    case reason_threat:
        stat.set_threat(stat.threat() + 1);
        break;
    case reason_url:
        stat.set_url(stat.url() + 1);
        break;
    case reason_spam:
        stat.set_spam(stat.spam() + 1);
        break;
    case reason_other:
        stat.set_other(stat.other() + 1);
        break;
    // No counter changes, but the callers have already created the enclosing out and blocked
    // parts, which stay present and empty.
    default:
        break;
    }
}

void stat_collector_t::carry_base(const qz::RequestStat& old, qz::RequestStat& next)
{
    const qz::HandledRequestStat& out = old.out();
    // With base 2, in 3, passed 1, errors 1 and one rejected, total is 5 and handled 3, so the new
    // base is 2.
    const std::uint64_t handled =
        std::uint64_t(out.passed()) + out.errors() + blocked_sum(out.repacked()) + blocked_sum(out.rejected());
    const std::uint64_t total = std::uint64_t(old.base()) + old.in();
    // Compared before subtracting because the values are unsigned: a total of 1 with 3 handled
    // would wrap to a huge number instead of giving 0.
    const std::uint64_t base = total >= handled ? total - handled : 0;
    next.set_base(base > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(base));
}

void stat_collector_t::schedule_tick()
{
    boost::system::error_code error;
    // The period runs from this call and not from the last expiry, so the work of a tick adds to
    // the interval.
    timer_.expires_from_now(period_, error);
    if (error) {
        cf_log_t::log(cf_log_t::Error, "statistics timer: ", error.message());
        throw error_to_code(error);
    }
    timer_.async_wait([this](const boost::system::error_code& e) { on_tick(e); });
}

void stat_collector_t::on_tick(const boost::system::error_code& error)
{
    if (error) {
        // A cancelled wait ends the chain: the timer is not armed again and the counts of the
        // unfinished interval are not sent.
        if (error == boost::asio::error::operation_aborted)
            return;
        throw boost::system::system_error(error, "statistics timer");
    }
    // The new message is filled before current_ is replaced, since its bases come from the old
    // counts. This sets a base for all four front ends, even those that were never counted.
    auto next = std::make_unique<qz::QuilDAppStat>();
    carry_base(current_->native(), *next->mutable_native());
    carry_base(current_->milter(), *next->mutable_milter());
    carry_base(current_->spamd(), *next->mutable_spamd());
    carry_base(current_->rspamd(), *next->mutable_rspamd());
    std::unique_ptr<qz::QuilDAppStat> finished = std::move(current_);
    current_ = std::move(next);
    tie_.send_stat(std::move(finished));
    schedule_tick();
}

void stat_collector_t::on_shutdown()
{
    boost::system::error_code error;
    timer_.cancel(error);
    if (error)
        throw boost::system::system_error(error, "cancel");
}

} // namespace qd
