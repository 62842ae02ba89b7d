#include "dns/query_ids.h"

#include <gtest/gtest.h>

#include <set>

namespace qz::dns::client {
namespace {

TEST(DnsQueryIds, WantedIdIsTakenWhenFreeAndReleased)
{
    query_ids_t ids;
    EXPECT_FALSE(ids.taken(4711));
    EXPECT_EQ(ids.take(4711), std::optional<uint16_t>(4711));
    EXPECT_TRUE(ids.taken(4711));
    EXPECT_EQ(ids.size(), 1u);
    ids.release(4711);
    EXPECT_FALSE(ids.taken(4711));
    EXPECT_EQ(ids.size(), 0u);
    ids.release(4711); // releasing a free id changes nothing
    EXPECT_EQ(ids.size(), 0u);
}

TEST(DnsQueryIds, CollidingIdsAreReplacedBySpreadRandomOnes)
{
    query_ids_t ids;
    std::set<uint16_t> seen, blocks;
    for (int i = 0; i < 2000; ++i) {
        const auto id = ids.take(0);
        ASSERT_TRUE(id);
        EXPECT_TRUE(seen.insert(*id).second) << *id;
        blocks.insert(static_cast<uint16_t>(*id >> 8));
    }
    // 2000 random ids fall into nearly all of the 256 blocks of 256 ids;
    // ids counted up from the wanted one would fill eight.
    EXPECT_GT(blocks.size(), 200u);
}

TEST(DnsQueryIds, AFullRangeRefusesAtOnceAndAReleasedIdIsTheOnlyOneLeft)
{
    query_ids_t ids;
    for (size_t i = 0; i < query_ids_t::range; ++i)
        ASSERT_TRUE(ids.take(static_cast<uint16_t>(i * 7919)));
    EXPECT_EQ(ids.size(), query_ids_t::range);
    EXPECT_EQ(ids.take(1), std::nullopt);
    ids.release(12345);
    EXPECT_EQ(ids.take(1), std::optional<uint16_t>(12345));
    EXPECT_EQ(ids.take(1), std::nullopt);
}

TEST(DnsQueryIds, NearlyFullRangeStillFindsEveryFreeId)
{
    // With all but a few ids taken the random draws miss, and the sweep
    // must find the free ones wherever they lie.
    query_ids_t ids;
    const std::set<uint16_t> left = {0, 63, 64, 30000, 65535};
    for (size_t i = 0; i < query_ids_t::range; ++i)
        if (!left.count(static_cast<uint16_t>(i))) {
            ASSERT_TRUE(ids.take(static_cast<uint16_t>(i)));
        }
    std::set<uint16_t> found;
    for (size_t i = 0; i < left.size(); ++i) {
        const auto id = ids.take(1);
        ASSERT_TRUE(id);
        found.insert(*id);
    }
    EXPECT_EQ(found, left);
    EXPECT_EQ(ids.take(1), std::nullopt);
}

} // namespace
} // namespace qz::dns::client
