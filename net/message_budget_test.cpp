#include "net/message_budget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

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

// The daemon's budget follows the host: an eighth of its memory, never less
// than what one maximal message takes while checked; one connection holds
// at most a quarter of it, so two paused senders of 33.5 MB, or seven of
// 10 MB, leave room for everybody else's mail on a host of 4 GiB.
TEST(MessageBudget, SizedForTheHostWithASharePerConnection)
{
    struct case_t {
        std::uint64_t memory;
        std::uint64_t budget;
    };
    constexpr std::uint64_t gib = 1ull << 30;
    for (const case_t& c : {case_t{0, min_message_budget}, case_t{1 * gib, min_message_budget},
                            case_t{6 * gib, min_message_budget}, case_t{64 * gib, 8 * gib}})
        EXPECT_EQ(message_budget_for(c.memory), c.budget) << c.memory;
    EXPECT_GT(host_memory_bytes(), 0u);
    EXPECT_GE(daemon_budget().limit(), min_message_budget);
    EXPECT_EQ(daemon_budget().lease_cap(),
              std::max(daemon_budget().limit() / lease_share_denominator, min_lease_share));

    message_budget_t budget(message_budget_for(4 * gib), lease_share_denominator, min_lease_share);
    std::vector<message_budget_t::lease_t> senders;
    for (const std::uint64_t paused : {33'500'000ull, 33'500'000ull}) {
        senders.emplace_back(budget);
        EXPECT_TRUE(senders.back().resize(paused));
        EXPECT_FALSE(senders.back().resize(budget.lease_cap() + 1)); // its share, no more
    }
    message_budget_t::lease_t other(budget);
    EXPECT_TRUE(other.resize(200'000 + check_room(200'000)));
    senders.clear();
    for (int i = 0; i < 7; ++i) {
        senders.emplace_back(budget);
        EXPECT_TRUE(senders.back().resize(10'000'000));
    }
    EXPECT_TRUE(other.resize(200'000 + check_room(200'000)));
    // One maximal message is checked within one connection's share, even
    // on the smallest budget; a share never passes the whole budget.
    senders.clear();
    other.release();
    message_budget_t::lease_t maximal(budget);
    EXPECT_TRUE(maximal.resize(max_checked_message + check_room(max_checked_message)));
    EXPECT_EQ(message_budget_t(100, 4, 1000).lease_cap(), 100u);
    EXPECT_EQ(message_budget_t(100, 4).lease_cap(), 25u);
}

// What a connection holds in the front end and what the parts below it
// hold for its message count against one share: once the connection's text
// fills it, the processing's lease of that connection is refused, while
// another connection's is granted; a lease of the budget alone is a share
// of its own. The leases below report the budget's figures for their logs.
TEST(MessageBudget, OneShareAcrossTheLeasesOfAConnection)
{
    message_budget_t budget(400, 4); // 100 per connection
    auto connection = std::make_shared<message_budget_t::account_t>(budget);
    message_budget_t::lease_t text(connection);
    EXPECT_TRUE(text.resize(90));
    cf_budget_lease_t model(connection);
    EXPECT_FALSE(model.resize(11));
    EXPECT_TRUE(model.resize(10));
    EXPECT_EQ(connection->held(), 100u);
    EXPECT_EQ(model.budget_limit(), 400u);
    EXPECT_EQ(model.budget_in_use(), 100u);
    EXPECT_EQ(model.share_cap(), 100u);

    auto other = std::make_shared<message_budget_t::account_t>(budget);
    cf_budget_lease_t other_model(other);
    EXPECT_TRUE(other_model.resize(100));
    message_budget_t::lease_t alone(budget);
    EXPECT_TRUE(alone.resize(100));
    EXPECT_EQ(budget.in_use(), 300u);

    // The text given back leaves the connection's room to its processing.
    EXPECT_TRUE(text.resize(0));
    EXPECT_TRUE(model.resize(100));
    model.release();
    other_model.release();
    alone.release();
    EXPECT_EQ(connection->held(), 0u);
    EXPECT_EQ(budget.in_use(), 0u);
}

// Leases taken and given back on several threads at once leave the counter
// exact: a diff job gives its share back on the worker while the loop
// takes and gives its own.
TEST(MessageBudget, CounterIsExactAcrossThreads)
{
    message_budget_t budget(1'000'000);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&budget] {
            for (int i = 0; i < 20'000; ++i) {
                message_budget_t::lease_t lease(budget);
                lease.resize(100 + i % 50);
                lease.resize(i % 7);
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(budget.in_use(), 0u);
    message_budget_t::lease_t all(budget);
    EXPECT_TRUE(all.resize(1'000'000));
}

} // namespace
} // namespace qd::net
