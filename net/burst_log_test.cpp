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

// With several lines a window, the first ones of a burst are logged as they
// come (each with its own text), the rest counted into the next line.
TEST(BurstLog, FirstLinesOfABurstThenOneCount)
{
    testing::log_capture_t log;
    burst_log_t burst(cf_log_t::Error, std::chrono::seconds(10), 3);
    const auto t0 = burst_log_t::clock_t::now();
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(burst.note("peer " + std::to_string(i), t0 + std::chrono::seconds(i)), i < 3) << i;
    EXPECT_TRUE(burst.note("peer 6", t0 + std::chrono::seconds(10)));
    EXPECT_TRUE(burst.note("peer 7", t0 + std::chrono::seconds(11)));
    EXPECT_EQ(log.texts(cf_log_t::Error),
              (std::vector<std::string>{"peer 0", "peer 1", "peer 2", "peer 6 (4 since the last report)", "peer 7"}));
}

} // namespace
} // namespace qd::net::stream
