/*
 * Arms a steady timer and turns its expiries into calls on a result handle. `create` ties the
 * handle to a new timer and starts it, `start` queues the wait and sets the cancel handler, and
 * `timeout` completes the handle or arms the next period. The queued handler holds a shared
 * pointer, so a waiting timer needs no outside owner.
 */
#include "kuv/async/timer.h"

#include <boost/system/system_error.hpp>

namespace trq::async {

result_t timer_t::create(boost::asio::io_service& io_service, std::chrono::steady_clock::duration duration,
                         result_impl_t::completion_t callback, int repeat)
{
    result_handle_t handle(std::move(callback));
    auto timer = std::make_shared<timer_t>(io_service, handle, duration, repeat);
    // Not done in the constructor: `shared_from_this` needs the owner that `make_shared` sets up.
    timer->start();
    return handle.result();
}

timer_t::timer_t(boost::asio::io_service& io_service, result_handle_t handle,
                 std::chrono::steady_clock::duration duration, int repeat)
    : timer_(io_service), handle_(std::move(handle)), duration_(duration), repeat_(repeat)
{
}

timer_t::~timer_t()
{
    boost::system::error_code ignored;
    timer_.cancel(ignored);
}

void timer_t::start()
{
    using clock = std::chrono::steady_clock;
    const auto now = clock::now();
    clock::time_point expiry;
    // A sum past the clock's range would overflow, so it is clamped: a duration of `max()` at a
    // positive `now` expires at `time_point::max()`.
    if (duration_ > clock::duration::zero() && now > clock::time_point::max() - duration_)
        expiry = clock::time_point::max();
    else if (duration_ < clock::duration::zero() && now < clock::time_point::min() - duration_)
        expiry = clock::time_point::min();
    else
        expiry = now + duration_;
    try {
        timer_.expires_at(expiry);
    } catch (const boost::system::system_error& e) {
        throw boost::system::system_error(e.code(), "expires_from_now");
    }
    auto self = shared_from_this();
    timer_.async_wait([self](const boost::system::error_code& e) { self->timeout(e); });
    handle_.set_cancel_handler([self](const result_handle_t&) { self->discard(); });
}

void timer_t::timeout(const boost::system::error_code& error)
{
    if (error == boost::asio::error::operation_aborted)
        return;
    if (error) {
        handle_.set_error(error, std::string());
    } else if (repeat_ == 1) {
        // Armed again before the callback runs, so a cancel made inside the callback finds a wait
        // to abort.
        start();
        handle_.notify();
    } else {
        handle_.set_value(boost::any());
    }
}

void timer_t::discard()
{
    boost::system::error_code ignored;
    timer_.cancel(ignored);
}

} // namespace trq::async
