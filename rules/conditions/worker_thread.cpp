// The worker thread over the task thread of the asynchronous results; see
// worker_thread.h.
#include "rules/conditions/worker_thread.h"

#include "kuv/async/async_thread.h"

#include "framework/error.h"

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

namespace qd::rules {

worker_thread_t::~worker_thread_t() { stop(); }

// The thread is created with the first job, and not again after stop(). The job runs on that
// thread, while `done` is given a null exception_ptr on success or the failure.
void worker_thread_t::post(job_t job, done_t done)
{
    if (!thread_ && !stopped_)
        thread_ = trq::async::thread_t::create(io_service_, nullptr);
    if (!thread_) {
        // Posted rather than called, so that `done` does not run inside post().
        boost::asio::post(io_service_, [done = std::move(done)] {
            done(std::make_exception_ptr(
                cf_exception_t(qz::make_error_code(qz::EC_INVALID_STATE), "repack worker stopped")));
        });
        return;
    }
    // Held by the completion below, so the io_service does not run out of work while the job is
    // still on the thread.
    auto busy = std::make_shared<boost::asio::io_service::work>(io_service_);
    // The worker's task must not throw: that would end its loop.
    auto task = [job = std::move(job)](boost::asio::io_service&, boost::any& value, boost::system::error_code&) {
        std::exception_ptr failure;
        try {
            job();
        } catch (...) {
            failure = std::current_exception();
        }
        // The value is set on success too, since the any_cast below needs an exception_ptr in it.
        value = failure;
    };
    thread_->post_task(std::move(task), [done = std::move(done), busy](const trq::async::result_t& result) {
        if (result.error())
            done(std::make_exception_ptr(boost::system::system_error(result.error(), "repack worker")));
        else
            done(boost::any_cast<std::exception_ptr>(result.value()));
    });
}

void worker_thread_t::stop()
{
    // Set before the thread is dropped, so that a later post() is refused instead of creating a
    // new thread.
    stopped_ = true;
    if (thread_)
        thread_->stop();
    thread_.reset();
}

} // namespace qd::rules
