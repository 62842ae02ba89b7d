// The task thread: outcomes posted back in order, stopping, and a task
// that throws.
#include "kuv/async/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

namespace trq::async {
namespace {

using namespace std::chrono_literals;

// Three tasks give a value, an error and an empty success, and the callbacks must run on the owner
// in posting order.
TEST(KuvAsyncThread, OutcomesInOrderAndErrors)
{
    boost::asio::io_service io;
    auto thread = thread_t::create(io, nullptr);
    std::vector<int> order;
    std::atomic<bool> first_done{false};
    auto r1 = thread->post_task(
        [&](boost::asio::io_service&, boost::any& value, boost::system::error_code&) {
            // Gives the second task time to overtake if tasks ran side by side; its check of
            // first_done would then fail.
            std::this_thread::sleep_for(20ms);
            first_done = true;
            value = 1;
        },
        [&](const result_t& r) {
            ASSERT_EQ(r.value().type(), typeid(int)) << r.message();
            order.push_back(boost::any_cast<int>(r.value()));
        });
    auto r2 = thread->post_task(
        [&](boost::asio::io_service&, boost::any& value, boost::system::error_code& error) {
            EXPECT_TRUE(first_done);
            // The value set next to an error is dropped, since set_result passes on the error
            // alone.
            value = 2;
            error = make_error_code(timeout_error);
        },
        [&](const result_t& r) {
            order.push_back(-1);
            EXPECT_TRUE(r.value().empty());
            EXPECT_EQ(r.message(), "timeout");
        });
    auto r3 = thread->post_task([](boost::asio::io_service&, boost::any&, boost::system::error_code&) {},
                                [&](const result_t& r) {
                                    order.push_back(3);
                                    EXPECT_TRUE(r.value().empty());
                                    EXPECT_FALSE(r.error());
                                    io.stop();
                                });
    // Keeps run() waiting while the tasks are still on the worker; the third callback ends it with
    // io.stop().
    boost::asio::io_service::work work(io);
    io.run();
    EXPECT_EQ(order, (std::vector<int>{1, -1, 3}));
    thread->stop();
    // The second stop finds no worker service and returns at once.
    thread->stop();
    bool ran = false;
    auto after =
        thread->post_task([&](boost::asio::io_service&, boost::any&, boost::system::error_code&) { ran = true; },
                          [&](const result_t&) { ran = true; });
    // A stopped thread refuses the task with an empty result and calls neither the task nor its
    // callback.
    EXPECT_TRUE(after.empty());
    EXPECT_FALSE(ran);
}

// One task occupies the worker while three more wait behind it, so stop meets both a running task
// and queued ones.
TEST(KuvAsyncThread, StopCompletesPendingWithShutdownAndDropsQueuedTasks)
{
    boost::asio::io_service io;
    auto thread = thread_t::create(io, nullptr);
    std::atomic<bool> running{false};
    std::atomic<int> ran{0};
    std::vector<std::string> outcomes;
    // Runs until stop has stopped the worker's service, so that stop meets
    // it running and the queued tasks can no longer start.
    auto blocker = thread->post_task(
        [&](boost::asio::io_service& worker, boost::any&, boost::system::error_code&) {
            running = true;
            while (!worker.stopped())
                std::this_thread::yield();
            ++ran;
        },
        [&](const result_t& r) { outcomes.push_back("blocker " + r.message()); });
    std::vector<result_t> queued;
    for (int i = 0; i < 3; ++i)
        queued.push_back(
            thread->post_task([&](boost::asio::io_service&, boost::any&, boost::system::error_code&) { ++ran; },
                              [&](const result_t& r) { outcomes.push_back("queued " + r.message()); }));
    // Cancelled by its consumer: its task may run, its callback never does.
    queued[2].cancel(false);
    // Without this wait, stop could come before the blocker starts, and ran would stay 0.
    while (!running)
        std::this_thread::yield();
    thread->stop(); // waits for the running task
    // Only the blocker counted; the three queued tasks were dropped unrun.
    EXPECT_EQ(ran, 1);
    // The blocker and two queued tasks make 3; the cancelled one had released its callback. The
    // order is left unchecked because the pending set sorts handles by address.
    EXPECT_EQ(outcomes.size(), 3u);
    for (const auto& o : outcomes)
        EXPECT_NE(o.find("shutdown"), std::string::npos) << o;
    // The blocker's outcome, posted before the stop, changes nothing.
    io.run();
    // The late set_result finds its handle completed, so no fourth entry appears.
    EXPECT_EQ(outcomes.size(), 3u);
}

// The exception leaves do_task before the outcome is posted, so nothing completes the result until
// stop does.
TEST(KuvAsyncThread, ThrowingTaskReachesTheHookAndStaysPending)
{
    boost::asio::io_service io;
    std::atomic<bool> caught{false};
    // The hook wraps the whole worker loop and must catch here, because an exception that leaves a
    // std::thread's function ends the process.
    auto thread = thread_t::create(io, [&](const thread_t::body_t& body) {
        try {
            body();
        } catch (const std::runtime_error&) {
            caught = true;
        }
    });
    auto r = thread->post_task(
        [](boost::asio::io_service&, boost::any&, boost::system::error_code&) { throw std::runtime_error("x"); },
        nullptr);
    while (!caught)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(r.state(), 0);
    thread->stop();
    // Readable without running io, because stop completes pending results directly on the calling
    // thread.
    EXPECT_EQ(r.error(), make_error_code(shutdown_error));
}

} // namespace
} // namespace trq::async
