/*
 * Carries tasks to a worker thread and their outcomes back to the owner's io_service. post_task
 * records a handle and queues do_task, which runs the task on the worker and posts set_result to
 * the owner. The set of pending handles has no lock, so post_task, set_result and stop must all
 * run on the owner's thread.
 */
#include "kuv/async/thread.h"

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

namespace trq::async {

std::shared_ptr<thread_t> thread_t::create(boost::asio::io_service& owner, hook_t hook)
{
    auto thread = std::make_shared<thread_t>(owner);
    thread->run(std::move(hook));
    return thread;
}

thread_t::thread_t(boost::asio::io_service& owner)
    : owner_(owner), worker_service_(std::make_unique<boost::asio::io_service>())
{
}

thread_t::~thread_t()
{
    // The owner stops before it lets go; a worker still running here would
    // make the thread's destructor end the process.
    if (worker_.joinable())
        worker_.detach();
}

void thread_t::run(hook_t hook)
{
    // Needs a shared_ptr already owning the object, which is why create calls this after
    // construction.
    auto self = shared_from_this();
    worker_ = std::thread([self, object = this, hook]() mutable {
        if (hook)
            hook([object] { object->work_thread(); });
        else
            object->work_thread();
        self.reset();
    });
}

void thread_t::work_thread()
{
    // Keeps run() from returning while no task is queued.
    auto work = std::make_unique<boost::asio::io_service::work>(*worker_service_);
    boost::system::error_code error;
    worker_service_->run(error);
    if (error)
        throw boost::system::system_error(error);
}

result_t thread_t::post_task(task_t task, result_impl_t::completion_t callback)
{
    if (!worker_service_)
        return result_t();
    result_handle_t handle(std::move(callback));
    // Kept so that stop can complete the handle if no outcome arrives.
    pending_.insert(handle);
    boost::asio::post(*worker_service_,
                      [object = this, task = std::move(task), handle] { object->do_task(task, handle); });
    return handle.result();
}

void thread_t::do_task(const task_t& task, const result_handle_t& handle)
{
    boost::any value;
    boost::system::error_code error(0, boost::system::system_category());
    task(*worker_service_, value, error);
    // Holds the object until the owner has handled the outcome.
    auto self = shared_from_this();
    boost::asio::post(owner_, [self, handle, error, value] { self->set_result(handle, error, value); });
}

void thread_t::set_result(const result_handle_t& handle, const boost::system::error_code& error,
                          const boost::any& value)
{
    // After a stop the handle is already gone and completed, so both steps change nothing.
    pending_.erase(handle);
    if (error)
        handle.set_error(error, std::string());
    else
        handle.set_value(value);
}

void thread_t::stop()
{
    if (!worker_service_)
        return;
    if (!worker_service_->stopped())
        worker_service_->stop();
    // The running task finishes first; only then can the service be destroyed, and the queued
    // tasks with it.
    if (worker_.joinable())
        worker_.join();
    worker_ = std::thread();
    worker_service_.reset();
    // Moved out first because completing a handle runs consumer code that may call back into this
    // object.
    auto pending = std::move(pending_);
    pending_.clear();
    for (const auto& handle : pending)
        handle.set_error(make_error_code(shutdown_error), std::string());
}

} // namespace trq::async
