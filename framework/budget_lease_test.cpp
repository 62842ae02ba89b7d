// The lease of the installed budget: granted freely without one, counted
// and bounded with one, given back on release, move and destruction.
#include "framework/budget_lease.h"
#include "framework/test_budget.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using qd::test_budget::held;

class BudgetLeaseTest : public ::testing::Test {
protected:
    // A budget of 100 bytes in all, installed by the tests that want it.
    void SetUp() override
    {
        held = 0;
        qd::test_budget::limit = 100;
    }
    void TearDown() override { cf_budget_lease_t::install(nullptr); }
};

TEST_F(BudgetLeaseTest, WithoutABudgetEveryLeaseIsGranted)
{
    cf_budget_lease_t lease;
    EXPECT_TRUE(lease.resize(UINT64_MAX));
    EXPECT_EQ(lease.size(), UINT64_MAX);
    EXPECT_EQ(held, 0u);
}

TEST_F(BudgetLeaseTest, LeasesCountIntoTheInstalledBudget)
{
    cf_budget_lease_t::install(&qd::test_budget::make_share);
    cf_budget_lease_t a, b;
    struct step_t {
        cf_budget_lease_t* lease;
        std::uint64_t bytes;
        bool granted;
        std::uint64_t held_after;
    };
    const step_t steps[] = {
        {&a, 60, true, 60}, {&b, 50, false, 60}, {&b, 40, true, 100}, {&a, 61, false, 100},
        {&a, 10, true, 50}, {&b, 90, true, 100}, {&b, 0, true, 10},
    };
    for (const auto& step : steps) {
        EXPECT_EQ(step.lease->resize(step.bytes), step.granted) << step.bytes;
        EXPECT_EQ(held, step.held_after) << step.bytes;
    }
    cf_budget_lease_t moved = std::move(a);
    EXPECT_EQ(moved.size(), 10u);
    a = cf_budget_lease_t();
    EXPECT_EQ(held, 10u);
    moved = cf_budget_lease_t();
    EXPECT_EQ(held, 0u);
    {
        cf_budget_lease_t scoped;
        EXPECT_TRUE(scoped.resize(30));
        EXPECT_EQ(held, 30u);
    }
    EXPECT_EQ(held, 0u);
}

// Leases of one account count together against its share, beside the
// budget's other leases; made in an account's scope, a lease without an
// account of its own is that account's, and the scope's end restores the
// one before.
TEST_F(BudgetLeaseTest, LeasesOfAnAccountShareItsCap)
{
    cf_budget_lease_t::install(&qd::test_budget::make_share);
    auto connection = std::make_shared<qd::test_budget::account_t>(50);
    auto other = std::make_shared<qd::test_budget::account_t>(50);
    cf_budget_lease_t text(connection), model(connection), elsewhere(other), alone;
    EXPECT_TRUE(text.resize(40));
    EXPECT_FALSE(model.resize(11));
    EXPECT_TRUE(model.resize(10));
    EXPECT_TRUE(elsewhere.resize(50));
    EXPECT_FALSE(alone.resize(1)); // the budget's 100 bytes are held
    EXPECT_EQ(model.budget_limit(), 100u);
    EXPECT_EQ(model.budget_in_use(), 100u);
    EXPECT_EQ(model.share_cap(), 50u);
    elsewhere.release();
    {
        const cf_budget_lease_t::account_scope_t scope(connection);
        cf_budget_lease_t answer;
        EXPECT_FALSE(answer.resize(1));
        {
            const cf_budget_lease_t::account_scope_t inner(other);
            cf_budget_lease_t other_answer;
            EXPECT_TRUE(other_answer.resize(50));
        }
        text.release();
        EXPECT_TRUE(answer.resize(40));
        EXPECT_EQ(connection->held, 50u);
    }
    cf_budget_lease_t after;
    EXPECT_TRUE(after.resize(50));
    EXPECT_EQ(connection->held, 10u);
    EXPECT_EQ(held, 60u);
}

// A lease's share is made when it first grows, yet from what was in force
// when the lease was made: a budget installed later does not count it, one
// withdrawn later still does, and a fresh lease tells the budget's figures.
TEST_F(BudgetLeaseTest, ALeaseCountsWhereItWasMadeWhenItFirstGrows)
{
    cf_budget_lease_t before_any;
    cf_budget_lease_t::install(&qd::test_budget::make_share);
    cf_budget_lease_t made_with_budget;
    const cf_budget_lease_t figures;
    EXPECT_EQ(figures.budget_limit(), 100u);
    EXPECT_EQ(figures.share_cap(), 100u);
    cf_budget_lease_t::install(nullptr);
    cf_budget_lease_t after_withdrawal;
    EXPECT_TRUE(before_any.resize(1000));
    EXPECT_TRUE(after_withdrawal.resize(1000));
    EXPECT_EQ(held, 0u);
    EXPECT_FALSE(made_with_budget.resize(101));
    EXPECT_TRUE(made_with_budget.resize(70));
    EXPECT_EQ(held, 70u);
    EXPECT_EQ(made_with_budget.budget_in_use(), 70u);

    cf_budget_lease_t moved = std::move(made_with_budget);
    // Moved from: left without a budget.
    EXPECT_TRUE(made_with_budget.resize(1000));
    EXPECT_EQ(held, 70u);
    moved.release();
    EXPECT_EQ(held, 0u);

    const auto connection = std::make_shared<qd::test_budget::account_t>(50);
    cf_budget_lease_t unused(connection);
    cf_budget_lease_t grown(connection);
    cf_budget_lease_t target = std::move(unused);
    EXPECT_TRUE(target.resize(30));
    EXPECT_FALSE(grown.resize(21));
    EXPECT_EQ(connection->held, 30u);
}

} // namespace
