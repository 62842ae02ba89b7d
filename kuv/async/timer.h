// A steady-clock timer bound to a result of its own: one-shot (the result
// completes with success at expiry) or periodic (repeat 1: the callback is
// notified at each expiry while the result stays pending). Cancelling the
// result aborts the wait. Callbacks run on the io_service's thread.
#pragma once

#include "kuv/async/result.h"

#include <boost/asio/steady_timer.hpp>

namespace trq::async {

class timer_t : public std::enable_shared_from_this<timer_t> {
public:
    static result_t create(boost::asio::io_service& io_service, std::chrono::steady_clock::duration duration,
                           result_impl_t::completion_t callback, int repeat);

    timer_t(boost::asio::io_service& io_service, result_handle_t handle, std::chrono::steady_clock::duration duration,
            int repeat);
    ~timer_t();

    void start();
    void timeout(const boost::system::error_code& error);
    void discard();

private:
    boost::asio::steady_timer timer_;
    result_handle_t handle_;
    std::chrono::steady_clock::duration duration_;
    int repeat_;
};

} // namespace trq::async
