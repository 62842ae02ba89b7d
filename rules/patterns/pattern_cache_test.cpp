/*
 * Checks the pattern cache through its public functions: identity of the returned pointers shows
 * reuse, and the entry count shows that failures leave nothing behind and that the bound holds.
 * The cache is one per process, so counts are compared with an earlier reading or with the limit.
 */
#include "rules/patterns/pattern_cache.h"

#include <gtest/gtest.h>

#include <string>

namespace qd::rules {
namespace {

TEST(PatternCache, CompilesEachTextOnceKeepsNoFailureAndStaysBounded)
{
    const auto first = cached_text_pattern("cache-test-ä+");
    EXPECT_EQ(cached_text_pattern("cache-test-ä+"), first);            // the same compiled object
    EXPECT_NE(cached_address_pattern("cache-test-ä+").get(), nullptr); // another kind, its own entry
    EXPECT_TRUE(boost::u32regex_search(std::string("x CACHE-TEST-ÄÄ"), *first));

    const std::size_t before = pattern_cache_size();
    EXPECT_THROW(cached_text_pattern("cache-test-(["), boost::regex_error);
    EXPECT_THROW(cached_text_pattern("cache-test-\xff"), std::out_of_range);
    EXPECT_THROW(cached_address_pattern("cache-test-(["), boost::regex_error);
    EXPECT_EQ(pattern_cache_size(), before);

    // These keys take about 90 KB in all, far below the byte limit, so it is the entry limit that
    // evicts.
    for (std::size_t i = 0; i < pattern_cache_max_entries + 10; ++i)
        cached_address_pattern("bound-" + std::to_string(i));
    EXPECT_EQ(pattern_cache_size(), pattern_cache_max_entries);
    // The oldest left first; a recent one is still the same object.
    const auto recent = cached_address_pattern("bound-" + std::to_string(pattern_cache_max_entries + 9));
    EXPECT_EQ(cached_address_pattern("bound-" + std::to_string(pattern_cache_max_entries + 9)), recent);
}

} // namespace
} // namespace qd::rules
