// The periodic timer of the asynchronous results on a real io_service.
#include "kuv/async/timer.h"

#include <gtest/gtest.h>

#include <chrono>

namespace trq::async {
namespace {

using namespace std::chrono_literals;

TEST(KuvAsyncTimer, PeriodicUntilCancelled)
{
    boost::asio::io_service io;
    int ticks = 0;
    result_t timer;
    timer = timer_t::create(
        io, 1ms,
        [&](const result_t& r) {
            if (r.state() == 0 && ++ticks == 3)
                timer.cancel(false);
        },
        1);
    io.run();
    EXPECT_EQ(ticks, 3);
    EXPECT_EQ(timer.error(), make_error_code(cancel_error));
}

} // namespace
} // namespace trq::async
