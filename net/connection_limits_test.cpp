#include "net/connection_limits.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace qd::net::stream {
namespace {

using std::chrono::milliseconds;
using clock_t = idle_order_t::clock_t;

struct member_t final : idle_order_t::member_t {
    member_t(std::string name, std::vector<std::string>& evicted) : name(std::move(name)), evicted(evicted) {}
    ~member_t() = default;
    bool awaits_peer() const override { return !busy; }
    std::string peer_text() const override { return name; }
    void evict() override { evicted.push_back(name); }

    std::string name;
    std::vector<std::string>& evicted;
    bool busy = false;
};

// Members a, b, c join at t0, t0 + 1 s, t0 + 2 s; the call comes at
// t0 + 10 s with each case's minimum. Busy members are passed over and go
// last; activity moves a member last; a member that leaves is not seen.
TEST(IdleOrder, TheLongestIdleThatWaitsOnItsPeerGivesWay)
{
    const struct {
        const char* name;
        milliseconds min_idle;
        std::vector<bool> busy; // a, b, c
        const char* touched;    // active at t0 + 9 s
        const char* left;       // closed before the call
        const char* expected;   // "" for none
        milliseconds idle;
    } cases[] = {
        {"the oldest", milliseconds(1000), {false, false, false}, "", "", "a", milliseconds(10000)},
        {"busy ones passed over", milliseconds(1000), {true, true, false}, "", "", "c", milliseconds(8000)},
        {"all busy", milliseconds(1000), {true, true, true}, "", "", "", {}},
        {"activity moves last", milliseconds(1000), {false, false, false}, "a", "", "b", milliseconds(9000)},
        {"a closed one is gone", milliseconds(1000), {false, false, false}, "", "a", "b", milliseconds(9000)},
        {"none idle long enough", milliseconds(10001), {false, false, false}, "", "", "", {}},
        {"stops at the first too young", milliseconds(9500), {true, false, false}, "", "", "", {}},
    };
    const auto t0 = clock_t::now();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> evicted;
        idle_order_t order;
        std::vector<std::unique_ptr<member_t>> members;
        for (int i = 0; i < 3; ++i) {
            members.push_back(std::make_unique<member_t>(std::string(1, static_cast<char>('a' + i)), evicted));
            members.back()->busy = c.busy[i];
            order.join(*members.back(), t0 + std::chrono::seconds(i));
        }
        for (auto& m : members) {
            if (m->name == c.touched)
                m->touch(t0 + std::chrono::seconds(9));
            if (m->name == c.left)
                m->leave();
        }
        const auto now = t0 + std::chrono::seconds(10);
        const auto result = order.evict_longest_idle(now, c.min_idle);
        if (*c.expected == '\0') {
            EXPECT_FALSE(result);
            EXPECT_TRUE(evicted.empty());
        } else {
            ASSERT_TRUE(result);
            EXPECT_EQ(result->peer, c.expected);
            EXPECT_EQ(result->idle, c.idle);
            EXPECT_EQ(evicted, std::vector<std::string>{c.expected});
        }
        // Busy members passed over count as active now.
        for (const auto& m : members) {
            if (m->busy && *c.expected != '\0') {
                EXPECT_EQ(m->idle_since(), now) << m->name;
            }
        }
    }
}

// By progress first: the lowest class held gives way, longest idle first;
// a class whose longest idle member is too young shields the classes above
// it, unless all of it is busy. Members join at t0 + i s in the order given
// and the call comes at t0 + 10 s with a minimum of 1 s (or 9.5 s).
TEST(IdleOrder, LessProgressGivesWayFirst)
{
    using P = progress_t;
    const struct {
        const char* name;
        std::vector<P> progress; // a, b, c, ...
        std::vector<bool> busy;
        milliseconds min_idle;
        const char* expected;
        std::optional<milliseconds> opening_min = {};
    } cases[] = {
        {"opening before negotiated", {P::negotiated, P::opening}, {false, false}, milliseconds(1000), "b"},
        {"negotiated before a transaction",
         {P::in_transaction, P::negotiated},
         {false, false},
         milliseconds(1000),
         "b"},
        {"longest idle within the class",
         {P::in_transaction, P::negotiated, P::negotiated},
         {false, false, false},
         milliseconds(1000),
         "b"},
        {"a young lower class shields the rest",
         {P::in_transaction, P::opening},
         {false, false},
         milliseconds(9500),
         ""},
        {"a busy class shields nothing", {P::in_transaction, P::negotiated}, {false, true}, milliseconds(1000), "a"},
        {"opening gives way sooner",
         {P::negotiated, P::opening},
         {false, false},
         milliseconds(9500),
         "b",
         milliseconds(1000)},
        {"but not at once", {P::negotiated, P::opening}, {false, false}, milliseconds(9500), "", milliseconds(9200)},
    };
    const auto t0 = clock_t::now();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> evicted;
        idle_order_t order;
        std::vector<std::unique_ptr<member_t>> members;
        for (std::size_t i = 0; i < c.progress.size(); ++i) {
            members.push_back(std::make_unique<member_t>(std::string(1, static_cast<char>('a' + i)), evicted));
            members.back()->busy = c.busy[i];
            order.join(*members.back(), t0);
            members.back()->touch(t0 + std::chrono::seconds(static_cast<int>(i)), c.progress[i]);
            EXPECT_EQ(members.back()->progress(), c.progress[i]);
        }
        const auto result = order.evict_longest_idle(t0 + std::chrono::seconds(10), c.min_idle, c.opening_min);
        EXPECT_EQ(result ? result->peer : std::string(), c.expected);
        EXPECT_EQ(evicted, *c.expected ? std::vector<std::string>{c.expected} : std::vector<std::string>{});
    }
}

// A member that gives way leaves the order; the order may go before its
// members, and a member destroyed first leaves by itself.
TEST(IdleOrder, MembersLeaveWhenEvictedOrDestroyed)
{
    std::vector<std::string> evicted;
    const auto t0 = clock_t::now();
    auto survivor = std::make_unique<member_t>("survivor", evicted);
    {
        idle_order_t order;
        member_t first("first", evicted);
        order.join(first, t0);
        {
            member_t gone("gone", evicted);
            order.join(gone, t0);
        }
        order.join(*survivor, t0 + std::chrono::seconds(1));
        EXPECT_TRUE(order.evict_longest_idle(t0 + std::chrono::seconds(5), milliseconds(0)));
        EXPECT_TRUE(order.evict_longest_idle(t0 + std::chrono::seconds(5), milliseconds(0)));
        EXPECT_EQ(evicted, (std::vector<std::string>{"first", "survivor"}));
        EXPECT_TRUE(order.empty());
        order.join(*survivor, t0 + std::chrono::seconds(6));
    }
    survivor->touch(t0 + std::chrono::seconds(7)); // the order is gone: nothing to move in
    EXPECT_FALSE(survivor->is_linked());
}

// A touch at the time a member was last touched still moves it behind
// members touched since at that same time; touching the last one again
// changes nothing.
TEST(IdleOrder, ATouchAtTheSameTimeMovesAMemberLastAllTheSame)
{
    const auto t0 = clock_t::now();
    const struct {
        const char* name;
        const char* touched; // in turn, each at t0
        const char* expected;
    } cases[] = {
        {"the first again", "a", "b"},
        {"the last again", "b", "a"},
        {"both, then the first", "aba", "b"},
        {"the first twice", "aa", "b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> evicted;
        idle_order_t order;
        member_t a("a", evicted), b("b", evicted);
        order.join(a, t0);
        order.join(b, t0);
        for (const char* name = c.touched; *name; ++name)
            (*name == 'a' ? a : b).touch(t0);
        ASSERT_TRUE(order.evict_longest_idle(t0 + std::chrono::seconds(10), milliseconds(1000)));
        EXPECT_EQ(evicted, std::vector<std::string>{c.expected});
    }
}

} // namespace
} // namespace qd::net::stream
