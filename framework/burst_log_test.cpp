#include "framework/burst_log.h"

#include "framework/test_log_lines.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// A window no test outlasts: every event below falls into the first one.
constexpr std::chrono::milliseconds long_window = std::chrono::hours(1);

// The pieces make the line only when it is written; the events it held
// back are counted into the line that ends the window (here `note`, which
// shares the counting).
TEST(FrameworkBurstLog, PiecesAreJoinedOnlyForTheLinesWritten)
{
    cf_log_testing::lines_t log;
    cf_burst_log_t burst(cf_log_t::Error, long_window, 2);
    for (int i = 0; i < 1000; ++i)
        burst.log("Ostrel client: scan response: job not found: ", i, ": ignoring");
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"Error: Ostrel client: scan response: job not found: 0: ignoring",
                                        "Error: Ostrel client: scan response: job not found: 1: ignoring"}));
    EXPECT_EQ(burst.events(), 1000u);
    EXPECT_TRUE(burst.note("later", cf_burst_log_t::clock_t::now() + long_window));
    EXPECT_EQ(log.lines().back(), "Error: later (999 since the last report)");
}

// Each object counts its own source: one flood does not silence another.
TEST(FrameworkBurstLog, SourcesAreCountedApart)
{
    cf_log_testing::lines_t log;
    cf_burst_log_t flooding(cf_log_t::Warning, long_window), quiet(cf_log_t::Warning, long_window);
    for (int i = 0; i < 50; ++i)
        flooding.log("A");
    EXPECT_TRUE(quiet.log("B"));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"Warning: A", "Warning: B"}));
}

// Below the logger's level nothing is written, and the window is not used
// up for when the level changes.
TEST(FrameworkBurstLog, LinesBelowTheLevelAreOnlyCounted)
{
    cf_log_testing::lines_t log;
    cf_log_t::level_ = cf_log_t::Error;
    cf_burst_log_t burst(cf_log_t::Warning, long_window);
    EXPECT_FALSE(burst.log("hidden"));
    cf_log_t::level_ = cf_log_t::Debug;
    EXPECT_TRUE(burst.log("shown"));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"Warning: shown"}));
    EXPECT_EQ(burst.events(), 2u);
}

// Tests of one process share its burst logs: once told to forget, a log
// within its window writes again, as a new one would, and counts nothing
// it held before.
TEST(FrameworkBurstLog, ForgettingStartsEveryLogAfresh)
{
    cf_log_testing::lines_t log;
    cf_burst_log_t burst(cf_log_t::Warning, long_window);
    EXPECT_TRUE(burst.log("first"));
    EXPECT_FALSE(burst.log("held"));
    cf_burst_log_t::forget_all_bursts();
    EXPECT_TRUE(burst.log("again"));
    EXPECT_FALSE(burst.log("held again"));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"Warning: first", "Warning: again"}));
    EXPECT_EQ(burst.events(), 4u);
}

} // namespace
