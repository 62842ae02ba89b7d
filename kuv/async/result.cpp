/*
 * Completes one shared state exactly once, whichever way the outcome arrives. Values, errors,
 * cancels and expired deadlines all end in result_impl_t::complete, which records the outcome,
 * drops the timer, runs the callbacks and releases them. The consumer's result_t and the
 * producer's result_handle_t are thin views of that same state. Notifying is the exception: it
 * calls the consumer while the state stays open.
 */
#include "kuv/async/result.h"

#include "kuv/async/timer.h"

namespace trq::async {

namespace {

class error_category_t : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "trq::async::result_error_t"; }
    std::string message(int value) const override
    {
        switch (value) {
        case cancel_error:
            return "cancel";
        case timeout_error:
            return "timeout";
        case shutdown_error:
            return "shutdown";
        default:
            return "unknown";
        }
    }
};

} // namespace

const boost::system::error_category& result_category()
{
    // Categories compare by address, so a single instance is what makes two codes from
    // make_error_code equal.
    static const error_category_t category;
    return category;
}

boost::system::error_code make_error_code(int value) { return boost::system::error_code(value, result_category()); }

// Cancelling without notifying completes the timer's state without running its callback, so
// timeout() is not called, and releases the callback that holds this state. A timer that has
// already completed ignores the cancel.
void result_impl_t::detach_timer()
{
    if (!timer)
        return;
    auto attached = std::move(timer);
    timer.reset();
    result_t(attached).cancel(false);
}

void result_impl_t::complete(const boost::system::error_code& error_code, const std::string& text,
                             const boost::any& new_value, bool notify_consumer)
{
    // The state turns 1 before any callback runs, so a callback that completes the same state
    // again returns here.
    if (state != 0)
        return;
    error = error_code;
    message = text;
    value = new_value;
    state = 1;
    // Keeps this state alive while callbacks drop what refers to it.
    auto self = shared_from_this();
    detach_timer();
    // The comparison covers the category as well as the value. Other errors, shutdown included,
    // skip the cancel handler.
    if (cancel_handler_ && (error == make_error_code(cancel_error) || error == make_error_code(timeout_error)))
        cancel_handler_(result_handle_t(self));
    if (notify_consumer && completion_)
        completion_(result_t(self));
    cancel_handler_ = nullptr;
    completion_ = nullptr;
}

void result_impl_t::timeout() { complete(make_error_code(timeout_error), std::string(), boost::any(), true); }

// Completes nothing and keeps the callback, so it can run again. After completion the callback is
// gone and this does nothing.
void result_impl_t::notify()
{
    if (completion_) {
        auto callback = completion_; // the callback may complete this state
        callback(result_t(shared_from_this()));
    }
}

void result_impl_t::set_cancel_handler(cancel_handler_t handler)
{
    // A handler that comes after completion is dropped, as nothing would run or release it.
    if (state == 0)
        cancel_handler_ = std::move(handler);
}

void result_impl_t::set_timeout(boost::asio::io_service& io_service, std::chrono::steady_clock::duration duration)
{
    if (state != 0)
        return;
    // A new deadline replaces the earlier one.
    detach_timer();
    auto self = shared_from_this();
    timer = timer_t::create(
                io_service, duration, [self](const result_t&) { self->timeout(); }, 0)
                .impl();
}

std::string result_t::message() const { return impl_->message.empty() ? impl_->error.message() : impl_->message; }

void result_t::cancel(bool notify) const
{
    impl_->complete(make_error_code(cancel_error), std::string(), boost::any(), notify);
}

void result_t::set_timeout(boost::asio::io_service& io_service, std::chrono::steady_clock::duration duration) const
{
    impl_->set_timeout(io_service, duration);
}

void result_handle_t::set_value(const boost::any& value) const
{
    impl_->complete(boost::system::error_code(0, boost::system::system_category()), std::string(), value, true);
}

void result_handle_t::set_error(const boost::system::error_code& error, const std::string& message) const
{
    impl_->complete(error, message, boost::any(), true);
}

// Joins the prefix with the text, or with the code's own message when the text is empty.
void result_handle_t::set_error(const std::string& leading, const boost::system::error_code& error,
                                const std::string& message) const
{
    if (leading.empty()) {
        set_error(error, message);
        return;
    }
    set_error(error, leading + ": " + (message.empty() ? error.message() : message));
}

void result_handle_t::set_cancel_handler(result_impl_t::cancel_handler_t handler) const
{
    impl_->set_cancel_handler(std::move(handler));
}

void result_handle_t::notify() const { impl_->notify(); }

void result_handle_t::forward(const result_t& source) const
{
    if (source.state() == 0) {
        notify();
        return;
    }
    // Passes the stored text, not message(), so an empty one stays empty.
    if (source.error())
        set_error(source.error(), source.impl()->message);
    else
        set_value(source.value());
}

void result_proxy_t::set_original(const result_t& original) const
{
    // Runs on the proxy's cancel or timeout only; a proxy given a value leaves the original open.
    set_cancel_handler([original](const result_handle_t&) {
        if (!original.empty())
            original.cancel(false);
    });
}

} // namespace trq::async
