#include "framework/utf8_cut.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Utf8Cut, NeverSplitsASequence)
{
    struct row_t {
        std::string text;
        std::size_t max;
        std::size_t want;
    };
    const row_t rows[] = {
        {"abc", 5, 3},
        {"abc", 3, 3},
        {"abc", 0, 0},
        {"ab\xc3\xa9", 3, 2}, // é would be split
        {"ab\xc3\xa9", 4, 4},
        {"a\xf0\x9f\x98\x80z", 4, 1}, // four-byte sequence
        {"a\xf0\x9f\x98\x80z", 5, 5},
        {"\x80\x80\x80", 2, 0}, // stray continuation bytes only
        {"ab\xff\xfe", 3, 3},   // not UTF-8: counted as bytes
    };
    for (const auto& row : rows)
        EXPECT_EQ(qd::utf8_cut(row.text, row.max), row.want) << row.text << " " << row.max;
}

} // namespace
