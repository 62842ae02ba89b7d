// The worker pool; see pool.h.
#include "workers/pool.h"

#include "framework/error.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <vector>

namespace qd::workers {

namespace {

std::exception_ptr stopped_error()
{
    return std::make_exception_ptr(cf_exception_t(qz::make_error_code(qz::EC_CANCELED), "worker pool stopped"));
}

} // namespace

struct pool_t::strand_t {
    struct entry_t {
        job_t job;
        done_t done;
        // Keeps the loop's I/O service from running out of work while the
        // job is out.
        std::shared_ptr<boost::asio::io_service::work> busy;
    };
    // Guarded by the state's mutex.
    std::deque<entry_t> jobs;
    // In the ready list or running on a thread.
    bool scheduled = false;
};

struct pool_t::state_t {
    state_t(boost::asio::io_service& io, std::size_t size) : io_service(io), size(size) {}

    boost::asio::io_service& io_service;
    const std::size_t size;
    std::mutex mutex;
    std::condition_variable wake;
    // Strands with jobs, none running, in the order they became ready.
    std::deque<std::shared_ptr<strand_t>> ready;
    std::vector<std::thread> threads;
    std::size_t idle = 0;
    bool stopped = false;

    static void complete(boost::asio::io_service& io, strand_t::entry_t& entry, std::exception_ptr failure)
    {
        boost::asio::post(io, [done = std::move(entry.done), busy = std::move(entry.busy), failure] { done(failure); });
    }

    void post(const std::shared_ptr<strand_t>& strand, job_t job, done_t done)
    {
        strand_t::entry_t entry{std::move(job), std::move(done),
                                std::make_shared<boost::asio::io_service::work>(io_service)};
        std::unique_lock lock(mutex);
        if (stopped) {
            lock.unlock();
            complete(io_service, entry, stopped_error());
            return;
        }
        strand->jobs.push_back(std::move(entry));
        if (strand->scheduled)
            return; // runs after the strand's earlier jobs
        strand->scheduled = true;
        ready.push_back(strand);
        if (idle >= ready.size() || threads.size() >= size) {
            wake.notify_one();
            return;
        }
        // The loop's thread takes the process's signals, not the workers.
        sigset_t all, kept;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &kept);
        try {
            threads.emplace_back([this] { run(); });
        } catch (...) {
            pthread_sigmask(SIG_SETMASK, &kept, nullptr);
            if (threads.empty())
                throw; // no thread at all to run the job
            wake.notify_one();
            return;
        }
        pthread_sigmask(SIG_SETMASK, &kept, nullptr);
    }

    // One thread: a job of the strand ready longest, then back into line.
    void run()
    {
        std::unique_lock lock(mutex);
        for (;;) {
            ++idle;
            wake.wait(lock, [this] { return stopped || !ready.empty(); });
            --idle;
            if (stopped)
                return;
            std::shared_ptr<strand_t> strand = std::move(ready.front());
            ready.pop_front();
            strand_t::entry_t entry = std::move(strand->jobs.front());
            strand->jobs.pop_front();
            lock.unlock();
            std::exception_ptr failure;
            try {
                entry.job();
            } catch (...) {
                failure = std::current_exception();
            }
            // What the job held goes here, off the loop.
            entry.job = nullptr;
            complete(io_service, entry, failure);
            lock.lock();
            if (strand->jobs.empty())
                strand->scheduled = false;
            else
                ready.push_back(std::move(strand));
        }
    }

    void stop()
    {
        std::vector<std::thread> joined;
        {
            std::lock_guard lock(mutex);
            stopped = true;
            joined.swap(threads);
        }
        wake.notify_all();
        for (auto& thread : joined)
            thread.join();
        // No thread runs now: every strand with jobs is in the ready list.
        std::deque<std::shared_ptr<strand_t>> dropped;
        {
            std::lock_guard lock(mutex);
            dropped.swap(ready);
        }
        for (const auto& strand : dropped) {
            for (auto& entry : strand->jobs)
                complete(io_service, entry, stopped_error());
            strand->jobs.clear();
            strand->scheduled = false;
        }
    }
};

std::size_t pool_t::default_size()
{
    const std::size_t hardware = std::thread::hardware_concurrency();
    return std::clamp<std::size_t>(hardware, 2, 8);
}

pool_t::pool_t(boost::asio::io_service& io_service, std::size_t size)
    : size_(std::max<std::size_t>(size, 1)), state_(std::make_shared<state_t>(io_service, size_))
{
}

pool_t::~pool_t() { stop(); }

std::shared_ptr<pool_t::queue_t> pool_t::make_queue() { return std::make_shared<queue_t>(state_); }

void pool_t::post(job_t job, done_t done)
{
    state_->post(std::make_shared<strand_t>(), std::move(job), std::move(done));
}

void pool_t::stop() { state_->stop(); }

pool_t::queue_t::queue_t(std::shared_ptr<state_t> state) : state_(std::move(state)) {}

// Posts come from the loop's thread only, so the strand needs no guard.
void pool_t::queue_t::post(job_t job, done_t done)
{
    if (!strand_)
        strand_ = std::make_shared<strand_t>();
    state_->post(strand_, std::move(job), std::move(done));
}

} // namespace qd::workers
