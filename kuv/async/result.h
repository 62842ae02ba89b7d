// A one-shot asynchronous result. The producer makes a result_handle_t with
// the consumer's completion callback and hands out its result(); the first
// completion (value, error, cancel, timeout) wins and runs the callbacks
// once, synchronously, on the completing thread; later completions change
// nothing. Both callbacks are released at completion, which breaks the
// reference cycles their captures may form. A shared state is used by one
// thread; handles may be copied and dropped on others (atomic counts).
#pragma once

#include <boost/any.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace trq::async {

enum result_error_t : int { cancel_error = 1, timeout_error = 2, shutdown_error = 3 };

const boost::system::error_category& result_category();
boost::system::error_code make_error_code(int value);

class result_t;
class result_handle_t;

class result_impl_t : public std::enable_shared_from_this<result_impl_t> {
public:
    using completion_t = std::function<void(const result_t&)>;
    using cancel_handler_t = std::function<void(const result_handle_t&)>;

    explicit result_impl_t(completion_t completion) : completion_(std::move(completion)) {}

    void complete(const boost::system::error_code& error, const std::string& message, const boost::any& value,
                  bool notify);
    void timeout();
    void notify();
    void set_cancel_handler(cancel_handler_t handler);
    void set_timeout(boost::asio::io_service& io_service, std::chrono::steady_clock::duration duration);

    int state = 0;
    std::shared_ptr<result_impl_t> timer; // the state of the attached timer's result
    completion_t completion_;
    cancel_handler_t cancel_handler_;
    boost::any value;
    boost::system::error_code error;
    std::string message;

private:
    void detach_timer();
};

class result_t {
public:
    result_t() = default;
    explicit result_t(std::shared_ptr<result_impl_t> impl) : impl_(std::move(impl)) {}

    bool empty() const { return !impl_; }
    explicit operator bool() const { return !empty(); }
    int state() const { return impl_->state; }
    const boost::any& value() const { return impl_->value; }
    const boost::system::error_code& error() const { return impl_->error; }
    std::string message() const;
    void cancel(bool notify) const;
    void set_timeout(boost::asio::io_service& io_service, std::chrono::steady_clock::duration duration) const;

    const std::shared_ptr<result_impl_t>& impl() const { return impl_; }

private:
    std::shared_ptr<result_impl_t> impl_;
};

class result_handle_t {
public:
    result_handle_t() = default;
    explicit result_handle_t(result_impl_t::completion_t completion)
        : impl_(std::make_shared<result_impl_t>(std::move(completion)))
    {
    }
    explicit result_handle_t(std::shared_ptr<result_impl_t> impl) : impl_(std::move(impl)) {}

    result_t result() const { return result_t(impl_); }
    bool empty() const { return !impl_; }
    explicit operator bool() const { return !empty(); }
    void set_value(const boost::any& value) const;
    void set_error(const boost::system::error_code& error, const std::string& message) const;
    void set_error(const std::string& leading, const boost::system::error_code& error,
                   const std::string& message) const;
    void set_cancel_handler(result_impl_t::cancel_handler_t handler) const;
    void notify() const;
    void forward(const result_t& source) const;
    bool is_completed() const { return impl_->state == 1; }

    bool operator<(const result_handle_t& other) const { return impl_.get() < other.impl_.get(); }
    const std::shared_ptr<result_impl_t>& impl() const { return impl_; }

private:
    std::shared_ptr<result_impl_t> impl_;
};

// Stands for another result doing the real work: cancelling the proxy (or
// its timing out) cancels that result without notifying its consumer.
class result_proxy_t : public result_handle_t {
public:
    using result_handle_t::result_handle_t;
    void set_original(const result_t& original) const;
};

} // namespace trq::async
