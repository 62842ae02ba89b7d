/*
 * Runs one table through both the string and the stream form, so that the two cannot drift apart.
 */
#include "framework/log_cut.h"

#include <gtest/gtest.h>

#include <sstream>

namespace qd {
namespace {

TEST(LogCut, ShortTextsStayWholeLongOnesAreCutWithTheirSize)
{
    struct case_t {
        std::string text;
        std::size_t max;
        std::string expected;
    };
    // Covers empty, exactly at the limit and one over. The two-byte character sits at offsets 3
    // and 4, so a limit of 4 backs up to 3.
    const case_t cases[] = {
        {"", 4, ""},
        {"abcd", 4, "abcd"},
        {"abcde", 4, "abcd... (5 bytes)"},
        // Never half of a two-byte sequence.
        {"abc\xc3\xa9z", 4, "abc... (6 bytes)"},
        {std::string(10000, 'x'), 3, "xxx... (10000 bytes)"},
    };
    for (const case_t& c : cases) {
        EXPECT_EQ(log_cut(c.text, c.max).str(), c.expected) << c.text.size();
        std::ostringstream streamed;
        streamed << log_cut(c.text, c.max);
        EXPECT_EQ(streamed.str(), c.expected) << c.text.size();
    }
}

} // namespace
} // namespace qd
