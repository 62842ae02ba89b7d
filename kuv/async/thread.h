// Runs tasks one at a time on a worker thread of its own and delivers each
// task's outcome as a result completed on the owner's io_service. Work
// crosses the threads only by posting. `stop` (owner's thread) stops and
// joins the worker, drops the tasks that had not run and completes every
// pending result with the error shutdown; afterwards post_task gives empty
// results. A task's exception ends the worker loop and reaches the hook.
#pragma once

#include "kuv/async/result.h"

#include <boost/any.hpp>
#include <boost/asio/io_service.hpp>

#include <functional>
#include <memory>
#include <set>
#include <thread>

namespace trq::async {

class thread_t : public std::enable_shared_from_this<thread_t> {
public:
    using task_t = std::function<void(boost::asio::io_service&, boost::any&, boost::system::error_code&)>;
    using body_t = std::function<void()>;
    using hook_t = std::function<void(const body_t&)>;

    static std::shared_ptr<thread_t> create(boost::asio::io_service& owner, hook_t hook);

    explicit thread_t(boost::asio::io_service& owner);
    ~thread_t();
    thread_t(const thread_t&) = delete;
    thread_t& operator=(const thread_t&) = delete;

    result_t post_task(task_t task, result_impl_t::completion_t callback);
    void stop();

private:
    void run(hook_t hook);
    void work_thread();
    void do_task(const task_t& task, const result_handle_t& handle);
    void set_result(const result_handle_t& handle, const boost::system::error_code& error, const boost::any& value);

    boost::asio::io_service& owner_;
    std::unique_ptr<boost::asio::io_service> worker_service_;
    std::set<result_handle_t> pending_;
    std::thread worker_;
};

} // namespace trq::async
