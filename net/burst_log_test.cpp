#include "net/burst_log.h"

#include "net/test_log_capture.h"

#include <gtest/gtest.h>

namespace qd::net::stream {
namespace {

// One line for the first event, none within the window, then one line that
// counts the events it stands for.
TEST(BurstLog, OneLinePerBurst)
{
    testing::log_capture_t log;
    burst_log_t burst(cf_log_t::Notice, std::chrono::seconds(10));
    const auto t0 = burst_log_t::clock_t::now();
    EXPECT_TRUE(burst.note("closed", t0));
    for (int i = 1; i <= 4; ++i)
        EXPECT_FALSE(burst.note("closed", t0 + std::chrono::seconds(i)));
    EXPECT_TRUE(burst.note("closed", t0 + std::chrono::seconds(11)));
    EXPECT_TRUE(burst.note("closed", t0 + std::chrono::seconds(30)));
    EXPECT_EQ(log.texts(cf_log_t::Notice),
              (std::vector<std::string>{"closed", "closed (5 since the last report)", "closed"}));
    EXPECT_EQ(burst.events(), 7u);
}

} // namespace
} // namespace qd::net::stream
