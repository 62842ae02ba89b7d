#include "net/message_budget.h"

#include <gtest/gtest.h>

namespace qd::net {
namespace {

TEST(MessageBudget, LeasesShareTheLimitAndGiveBack)
{
    message_budget_t budget(100);
    {
        message_budget_t::lease_t a(budget), b(budget);
        EXPECT_TRUE(a.resize(60));
        EXPECT_FALSE(b.resize(41)); // would pass the limit: unchanged
        EXPECT_EQ(b.size(), 0u);
        EXPECT_TRUE(b.resize(40));
        EXPECT_EQ(budget.in_use(), 100u);
        EXPECT_TRUE(a.resize(10)); // shrinking always works
        EXPECT_TRUE(b.resize(90));
        EXPECT_FALSE(b.resize(UINT64_MAX)); // no overflow
        message_budget_t::lease_t moved = std::move(a);
        EXPECT_EQ(moved.size(), 10u);
        EXPECT_EQ(budget.in_use(), 100u);
    }
    EXPECT_EQ(budget.in_use(), 0u);
    message_budget_t::lease_t unbound;
    EXPECT_TRUE(unbound.resize(UINT64_MAX));
}

// The default budget bounds what checking costs, not what arrives: one
// maximal message is admitted, a second is not while the first is held,
// and the resident memory they stand for stays within the resident budget.
TEST(MessageBudget, DefaultAdmitsWhatTheResidentBudgetCanCheck)
{
    message_budget_t budget;
    constexpr std::uint64_t maximal = 64ull * 1024 * 1024;
    message_budget_t::lease_t first(budget), second(budget);
    EXPECT_TRUE(first.resize(maximal));
    EXPECT_FALSE(second.resize(maximal));
    EXPECT_TRUE(second.resize(budget.limit() - maximal));
    EXPECT_LE(budget.in_use() * resident_bytes_per_message_byte, resident_budget);
}

} // namespace
} // namespace qd::net
