// A bounded pool of worker threads for the heavy steps of message
// processing (repacks, the text of a large message, text searches, the
// milter diff), so that the event loop serving every MTA is never held by
// one message, and one message's long job never holds another's.
//
// Jobs are posted from the loop's thread, in queues: a queue's jobs run one
// at a time, in the order posted (one message's steps keep their order),
// while the jobs of different queues run side by side on up to `size()`
// threads, taken in turn, so a small message's job never waits for the end
// of another message's long one while a thread is free. Threads start as
// jobs need them. Each job's outcome comes back to the loop as a posted
// completion (never inside `post`); while a job is out, the loop's I/O
// service counts as busy. `stop` (the loop's thread; also the destructor)
// waits for the jobs that are running, drops the others and completes them
// with an error, as it does every job posted after it.
#pragma once

#include <boost/asio/io_service.hpp>

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>

namespace qd::workers {

class pool_t {
public:
    using job_t = std::function<void()>;
    // The job's exception, null when it ran through.
    using done_t = std::function<void(const std::exception_ptr&)>;

    class queue_t;

    // The host's share: its hardware threads, at most 8, at least 2.
    static std::size_t default_size();

    explicit pool_t(boost::asio::io_service& io_service, std::size_t size = default_size());
    ~pool_t();
    pool_t(const pool_t&) = delete;
    pool_t& operator=(const pool_t&) = delete;

    std::size_t size() const { return size_; }
    // A new queue (one per message); it may outlive the pool.
    std::shared_ptr<queue_t> make_queue();
    // A job in a queue of its own. `job` runs on a worker and must touch
    // nothing the loop uses.
    void post(job_t job, done_t done);
    void stop();

private:
    struct strand_t;
    struct state_t;

    const std::size_t size_;
    // Shared with the queues and the threads.
    std::shared_ptr<state_t> state_;
};

// One message's jobs, in order. Its strand is made with the first job, so
// a queue that never gets one costs a single allocation.
class pool_t::queue_t {
public:
    explicit queue_t(std::shared_ptr<state_t> state);
    void post(job_t job, done_t done);

private:
    std::shared_ptr<state_t> state_;
    std::shared_ptr<strand_t> strand_;
};

} // namespace qd::workers
