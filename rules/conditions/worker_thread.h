// Runs the heavy steps of message processing on a thread of its own (the
// repack, the text of a large message and body searches over it, the
// milter diff of a large message), so that the event loop serving every
// MTA is never held by a large message: the loop posts a job, the worker runs the jobs one at a time, and each job's
// outcome comes back to the loop, where `done` runs (never inside `post`).
// The thread starts with the first job. While a job is out, the loop's
// I/O service counts as busy. `stop` (the loop's thread; also the
// destructor) waits for the job that is running, drops the others and
// completes them with the error shutdown.
#pragma once

#include <boost/asio/io_service.hpp>

#include <exception>
#include <functional>
#include <memory>

namespace trq::async {
class thread_t;
}

namespace qd::rules {

class worker_thread_t {
public:
    using job_t = std::function<void()>;
    // The job's exception, null when it ran through.
    using done_t = std::function<void(const std::exception_ptr&)>;

    explicit worker_thread_t(boost::asio::io_service& io_service) : io_service_(io_service) {}
    ~worker_thread_t();
    worker_thread_t(const worker_thread_t&) = delete;
    worker_thread_t& operator=(const worker_thread_t&) = delete;

    // `job` runs on the worker and must touch nothing the loop uses.
    void post(job_t job, done_t done);
    void stop();

private:
    boost::asio::io_service& io_service_;
    std::shared_ptr<trq::async::thread_t> thread_;
    bool stopped_ = false;
};

} // namespace qd::rules
