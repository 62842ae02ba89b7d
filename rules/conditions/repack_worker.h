// Runs the heavy step of each repack on a thread of its own, so that the
// event loop serving every MTA is never held by a large message: the loop
// posts a job, the worker runs the jobs one at a time, and each job's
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

class repack_worker_t {
public:
    using job_t = std::function<void()>;
    // The job's exception, null when it ran through.
    using done_t = std::function<void(const std::exception_ptr&)>;

    explicit repack_worker_t(boost::asio::io_service& io_service) : io_service_(io_service) {}
    ~repack_worker_t();
    repack_worker_t(const repack_worker_t&) = delete;
    repack_worker_t& operator=(const repack_worker_t&) = delete;

    // `job` runs on the worker and must touch nothing the loop uses.
    void post(job_t job, done_t done);
    void stop();

private:
    boost::asio::io_service& io_service_;
    std::shared_ptr<trq::async::thread_t> thread_;
    bool stopped_ = false;
};

} // namespace qd::rules
