// The worker pool: each queue's jobs in order and one at a time, other
// queues' jobs beside a long one, completions on the loop, and what a stop
// leaves.
#include "workers/pool.h"
#include "workers/shared_pool.h"

#include "framework/error.h"

#include <gtest/gtest.h>

#include <boost/asio/io_service.hpp>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qd::workers {
namespace {

// A job that waits until the test opens it.
struct gate_t {
    std::promise<void> open_promise;
    std::shared_future<void> opened = open_promise.get_future().share();
    std::promise<void> entered_promise;
    std::future<void> entered = entered_promise.get_future();

    pool_t::job_t job()
    {
        return [this] {
            entered_promise.set_value();
            opened.wait();
        };
    }
    void open() { open_promise.set_value(); }
};

void run_until(boost::asio::io_service& io, const std::function<bool()>& done)
{
    while (!done()) {
        io.run_one();
        io.restart();
    }
}

TEST(WorkerPool, SizedToTheHostWithinBounds)
{
    EXPECT_GE(pool_t::default_size(), 2u);
    EXPECT_LE(pool_t::default_size(), 8u);
    boost::asio::io_service io;
    EXPECT_EQ(pool_t(io, 0).size(), 1u);
    EXPECT_EQ(pool_t(io, 3).size(), 3u);
}

TEST(WorkerPool, AQueueRunsItsJobsInOrderOneAtATime)
{
    boost::asio::io_service io;
    pool_t pool(io, 4);
    auto queue = pool.make_queue();
    std::mutex mutex;
    std::vector<int> ran;
    std::atomic<int> running{0};
    bool overlapped = false;
    std::vector<int> completed;
    for (int i = 0; i < 50; ++i)
        queue->post(
            [&, i] {
                if (running.fetch_add(1) != 0)
                    overlapped = true;
                std::this_thread::yield();
                {
                    std::lock_guard lock(mutex);
                    ran.push_back(i);
                }
                running.fetch_sub(1);
            },
            [&, i](const std::exception_ptr& e) {
                EXPECT_FALSE(e);
                completed.push_back(i);
            });
    io.run();
    std::vector<int> expected;
    for (int i = 0; i < 50; ++i)
        expected.push_back(i);
    EXPECT_EQ(ran, expected);
    EXPECT_EQ(completed, expected);
    EXPECT_FALSE(overlapped);
}

// One message's long job holds one thread: another message's job runs on
// another and comes back meanwhile, and the long message's next job still
// waits for its first.
TEST(WorkerPool, AnotherQueuesJobDoesNotWaitBehindALongOne)
{
    boost::asio::io_service io;
    pool_t pool(io, 2);
    auto long_message = pool.make_queue();
    auto small_message = pool.make_queue();
    gate_t gate;
    bool long_done = false, next_ran = false, small_done = false;
    long_message->post(gate.job(), [&](const std::exception_ptr& e) { long_done = !e; });
    long_message->post([&] { next_ran = true; }, [](const std::exception_ptr&) {});
    gate.entered.wait();
    small_message->post([] {}, [&](const std::exception_ptr& e) { small_done = !e; });
    run_until(io, [&] { return small_done; });
    EXPECT_FALSE(long_done);
    EXPECT_FALSE(next_ran);
    gate.open();
    io.run();
    EXPECT_TRUE(long_done);
    EXPECT_TRUE(next_ran);
}

// Unordered jobs are queues of one: two long ones and a third job on two
// threads take their turn, none is lost.
TEST(WorkerPool, JobsBeyondTheThreadsWaitForAFreeOne)
{
    boost::asio::io_service io;
    pool_t pool(io, 2);
    gate_t first, second;
    int done = 0;
    bool third_ran = false;
    pool.post(first.job(), [&](const std::exception_ptr&) { ++done; });
    pool.post(second.job(), [&](const std::exception_ptr&) { ++done; });
    first.entered.wait();
    second.entered.wait();
    pool.post([&] { third_ran = true; }, [&](const std::exception_ptr&) { ++done; });
    EXPECT_EQ(io.poll(), 0u);
    EXPECT_FALSE(third_ran);
    first.open();
    second.open();
    io.run();
    EXPECT_EQ(done, 3);
    EXPECT_TRUE(third_ran);
}

TEST(WorkerPool, AJobsExceptionComesBackAndTheThreadGoesOn)
{
    boost::asio::io_service io;
    pool_t pool(io, 1);
    std::string what;
    bool next = false;
    pool.post([] { throw std::runtime_error("bad job"); },
              [&](const std::exception_ptr& e) {
                  try {
                      std::rethrow_exception(e);
                  } catch (const std::exception& x) {
                      what = x.what();
                  }
              });
    pool.post([] {}, [&](const std::exception_ptr& e) { next = !e; });
    io.run();
    EXPECT_EQ(what, "bad job");
    EXPECT_TRUE(next);
}

// The completion runs on the loop, never inside `post`.
TEST(WorkerPool, CompletionsArePostedToTheLoop)
{
    boost::asio::io_service io;
    pool_t pool(io, 2);
    std::thread::id job_thread, done_thread;
    pool.post([&] { job_thread = std::this_thread::get_id(); },
              [&](const std::exception_ptr&) { done_thread = std::this_thread::get_id(); });
    EXPECT_EQ(done_thread, std::thread::id());
    io.run();
    EXPECT_NE(job_thread, std::this_thread::get_id());
    EXPECT_EQ(done_thread, std::this_thread::get_id());
}

bool is_stopped_error(const std::exception_ptr& e)
{
    try {
        std::rethrow_exception(e);
    } catch (const cf_exception_t& x) {
        return x.code() == qz::make_error_code(qz::EC_CANCELED);
    } catch (...) {
    }
    return false;
}

// Stop waits for the running job, drops what waits and completes it with
// the error; later posts, through the pool or a queue that outlived it,
// complete so too.
TEST(WorkerPool, StopWaitsForRunningJobsAndFailsTheRest)
{
    boost::asio::io_service io;
    auto pool = std::make_unique<pool_t>(io, 1);
    auto queue = pool->make_queue();
    gate_t gate;
    std::atomic<bool> running_finished{false};
    bool waiting_ran = false;
    std::vector<std::exception_ptr> outcomes(4);
    std::vector<bool> completed(4, false);
    auto record = [&](int i) {
        return [&, i](const std::exception_ptr& e) {
            outcomes[i] = e;
            completed[i] = true;
        };
    };
    queue->post(
        [&] {
            gate.job()();
            running_finished = true;
        },
        record(0));
    queue->post([&] { waiting_ran = true; }, record(1));
    gate.entered.wait();
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        gate.open();
    });
    pool->stop();
    opener.join();
    EXPECT_TRUE(running_finished);
    pool->post([] {}, record(2));
    pool.reset();
    queue->post([] {}, record(3));
    io.run();
    EXPECT_EQ(completed, std::vector<bool>(4, true));
    EXPECT_FALSE(outcomes[0]);
    EXPECT_FALSE(waiting_ran);
    EXPECT_TRUE(is_stopped_error(outcomes[1]));
    EXPECT_TRUE(is_stopped_error(outcomes[2]));
    EXPECT_TRUE(is_stopped_error(outcomes[3]));
}

// The shared pool is one per I/O service and ends with it; the completion
// of a job out at that moment is dropped with the service.
TEST(WorkerPool, SharedPoolIsOnePerIoService)
{
    std::atomic<bool> ran{false};
    {
        boost::asio::io_service io;
        pool_t& pool = shared_pool(io);
        EXPECT_EQ(&pool, &shared_pool(io));
        boost::asio::io_service other;
        EXPECT_NE(&pool, &shared_pool(other));
        pool.post([&] { ran = true; }, [](const std::exception_ptr&) { FAIL() << "completion after the end"; });
    }
}

} // namespace
} // namespace qd::workers
