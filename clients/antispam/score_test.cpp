/*
 * Checks the score mapping three ways: sample values within a tolerance, the exact float at 100,
 * and strict growth over a range of scores.
 */
#include "clients/antispam/score.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>

namespace qd::antispam {
namespace {

TEST(AntispamScore, NormalizesIntoTheUnitRange)
{
    struct case_t {
        std::int64_t score;
        float expected;
        float tolerance;
    };
    // A tolerance of 0 asks for the exact float: 0 for zero and negative scores, and 1 for 1e12,
    // where the result rounds to 1.
    const case_t cases[] = {
        {-5, 0.0f, 0.0f},
        {0, 0.0f, 0.0f},
        {1, 0.0196f, 0.0001f},
        {10, 0.190f, 0.001f},
        {32, 0.495f, 0.001f},
        {50, 0.633f, 0.001f},
        {200, 0.897f, 0.001f},
        {1000, 0.979f, 0.001f},
        {std::int64_t(1e12), 1.0f, 0.0f},
        {std::int64_t(-1e18), 0.0f, 0.0f},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(normalize_score(c.score), c.expected, c.tolerance) << c.score;
}

TEST(AntispamScore, HundredIsTheFloatNearestToPointEight)
{
    EXPECT_EQ(normalize_score(100), 0.8f);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(normalize_score(100)), std::bit_cast<std::uint32_t>(0.8f));
}

TEST(AntispamScore, GrowsWithTheScore)
{
    float previous = 0.0f;
    // Tries 1, 3, 9 and so on up to 59049, well below the scores whose result rounds to 1.
    for (std::int64_t s = 1; s < 100000; s *= 3) {
        const float value = normalize_score(s);
        EXPECT_GT(value, previous) << s;
        EXPECT_LT(value, 1.0f) << s;
        previous = value;
    }
}

} // namespace
} // namespace qd::antispam
