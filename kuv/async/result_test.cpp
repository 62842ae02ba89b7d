// The contracts of the one-shot asynchronous results on a real io_service.
#include "kuv/async/timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace trq::async {
namespace {

using namespace std::chrono_literals;

// Counts the completions seen and keeps their error values. The callback captures this, so the
// recorder must outlive every handle that may still call it.
struct recorder_t {
    int calls = 0;
    std::vector<int> errors;
    result_impl_t::completion_t callback()
    {
        return [this](const result_t& r) {
            ++calls;
            errors.push_back(r.error().value());
        };
    }
};

// The value 7 closes the state, so the later error and the notifying cancel both return early;
// otherwise calls would reach 3.
TEST(KuvAsyncResult, FirstCompletionWins)
{
    recorder_t rec;
    result_handle_t handle(rec.callback());
    handle.set_value(boost::any(7));
    handle.set_error(make_error_code(shutdown_error), "late");
    handle.result().cancel(true);
    EXPECT_EQ(rec.calls, 1);
    EXPECT_EQ(boost::any_cast<int>(handle.result().value()), 7);
    EXPECT_FALSE(handle.result().error());
    EXPECT_TRUE(handle.is_completed());
}

TEST(KuvAsyncResult, CancelWithoutNotifyRunsTheCancelHandlerOnly)
{
    recorder_t rec;
    result_handle_t handle(rec.callback());
    int cancels = 0;
    handle.set_cancel_handler([&](const result_handle_t& h) {
        ++cancels;
        // The handler gets a handle to the very state being cancelled, not a copy of it.
        EXPECT_EQ(h.impl(), handle.impl());
    });
    handle.result().cancel(false);
    EXPECT_EQ(handle.result().state(), 1);
    EXPECT_EQ(handle.result().error(), make_error_code(cancel_error));
    EXPECT_EQ(handle.result().message(), "cancel");
    EXPECT_TRUE(handle.result().value().empty());
    EXPECT_EQ(rec.calls, 0);
    EXPECT_EQ(cancels, 1);
    // The callback is released even though it was not run.
    EXPECT_FALSE(handle.impl()->completion_);
    // Another category's value 1 is no cancel.
    EXPECT_NE(handle.result().error(), boost::system::error_code(1, boost::system::system_category()));
}

TEST(KuvAsyncResult, ShutdownSkipsTheCancelHandler)
{
    recorder_t rec;
    result_handle_t handle(rec.callback());
    int cancels = 0;
    handle.set_cancel_handler([&](const result_handle_t&) { ++cancels; });
    // Shutdown notifies the consumer but is neither a cancel nor a timeout, so the handler stays
    // silent.
    handle.set_error(make_error_code(shutdown_error), "");
    EXPECT_EQ(cancels, 0);
    EXPECT_EQ(rec.calls, 1);
    EXPECT_EQ(handle.result().message(), "shutdown");
    // The state is already 1, so this handler is not stored, and the cancel after it has no
    // effect.
    handle.set_cancel_handler([&](const result_handle_t&) { ++cancels; });
    handle.result().cancel(true);
    EXPECT_EQ(cancels, 0);
}

TEST(KuvAsyncResult, MessagesAndForwarding)
{
    result_handle_t a(result_impl_t::completion_t{});
    a.set_error("what", make_error_code(timeout_error), "");
    EXPECT_EQ(a.result().message(), "what: timeout");
    result_handle_t b(result_impl_t::completion_t{});
    b.set_error("", make_error_code(timeout_error), "");
    // An empty prefix adds no separator: the stored text stays empty and message() falls back to
    // the category's word.
    EXPECT_EQ(b.impl()->message, "");
    EXPECT_EQ(b.result().message(), "timeout");
    result_handle_t c(result_impl_t::completion_t{});
    // Forwarding a completed source copies its error and its empty text, so the fallback gives the
    // same word again.
    c.forward(b.result());
    EXPECT_EQ(c.result().message(), "timeout");
    // 9 is outside the enum and takes the default branch.
    EXPECT_EQ(make_error_code(9).message(), "unknown");
    EXPECT_STREQ(result_category().name(), "trq::async::result_error_t");
}

// The state is closed before the callback runs, so the inner cancel neither recurses nor replaces
// the success.
TEST(KuvAsyncResult, CallbackCancellingItsOwnResultChangesNothing)
{
    result_handle_t handle;
    handle = result_handle_t([&](const result_t& r) { r.cancel(true); });
    handle.set_value(boost::any());
    EXPECT_FALSE(handle.result().error());
}

// The first pair shows the cancel reaching the original with its recorder still at 0; the second
// shows that a value given to the proxy leaves its original at state 0.
TEST(KuvAsyncResult, ProxyCancelsItsOriginalSilently)
{
    recorder_t original_rec, proxy_rec;
    result_handle_t original(original_rec.callback());
    result_proxy_t proxy(proxy_rec.callback());
    proxy.set_original(original.result());
    proxy.result().cancel(false);
    EXPECT_EQ(original.result().error(), make_error_code(cancel_error));
    EXPECT_EQ(original_rec.calls, 0);

    result_handle_t original2(original_rec.callback());
    result_proxy_t proxy2(proxy_rec.callback());
    proxy2.set_original(original2.result());
    proxy2.set_value(boost::any());
    EXPECT_EQ(original2.result().state(), 0);
}

TEST(KuvAsyncResult, DeadlineAndEarlyCompletion)
{
    boost::asio::io_service io;
    recorder_t rec;
    int cancels = 0;
    result_handle_t late(rec.callback());
    late.set_cancel_handler([&](const result_handle_t&) { ++cancels; });
    late.result().set_timeout(io, 10ms);
    result_handle_t early(rec.callback());
    early.result().set_timeout(io, 10s);
    // Completing detaches the 10s timer, so run() is left with only the 10ms one to wait for.
    early.set_value(boost::any(1));
    const auto begin = std::chrono::steady_clock::now();
    io.run();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s); // the aborted wait did not hold the loop
    EXPECT_EQ(late.result().error(), make_error_code(timeout_error));
    EXPECT_EQ(late.result().message(), "timeout");
    EXPECT_EQ(cancels, 1);
    // One call comes from the expired deadline and one from the early value.
    EXPECT_EQ(rec.calls, 2);
    EXPECT_FALSE(early.result().error());
}

} // namespace
} // namespace trq::async
