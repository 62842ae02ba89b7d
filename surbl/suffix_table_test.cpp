// The suffix table's layout, order and search properties, which the
// reduction's binary searches and first-row tests rely on.
#include "surbl/suffix_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace qd::dnsxl::utils::surbl {
namespace {

// Walks the whole suffix table between its begin and end pointers and checks each row's shape, the
// order of the rows and how searches behave on them. A row holds up to four labels, top-level
// label in slot 0, and label_count and compare_rows reduce it to a length and a sort order. The
// search helper narrows a sorted range by one slot, and the level test chains it slot by slot. The
// tests share no state, but the search results rest on the order that the ordering test proves.
std::string text(const c_str_t& label) { return std::string(label.begin, label.end); }

// Counts present slots from slot 0 and stops at the first absent one, so a label behind a gap is
// not counted. The layout test therefore checks the remaining slots itself.
int label_count(const suffix_t& row)
{
    int n = 0;
    while (n < 4 && !row.labels[n].absent())
        ++n;
    return n;
}

// Absent slots are compared too: as they sort below a present label, a row br, com comes before
// br, com, x.
int compare_rows(const suffix_t& a, const suffix_t& b)
{
    for (int slot = 0; slot < 4; ++slot)
        if (int c = compare(a.labels[slot], b.labels[slot]))
            return c;
    return 0;
}

// Binary search needs the range sorted by this slot, which holds only when its rows agree in all
// lower slots. Start with the whole table at slot 0 and pass each result on to the next slot. A
// key no row holds gives an empty range.
std::pair<const suffix_t*, const suffix_t*> search(const suffix_t* first, const suffix_t* last, int slot,
                                                   const c_str_t& key)
{
    auto lo = std::lower_bound(first, last, key,
                               [slot](const suffix_t& r, const c_str_t& k) { return less(r.labels[slot], k); });
    // upper_bound passes the key first and the row second, the reverse of lower_bound, hence the
    // swapped parameters.
    auto hi = std::upper_bound(lo, last, key,
                               [slot](const c_str_t& k, const suffix_t& r) { return less(k, r.labels[slot]); });
    return {lo, hi};
}

TEST(SuffixTable, CompareOrdersLabelsCaseInsensitivelyShorterFirst)
{
    // The byte 0x80 is expected below "a", so it ranks as a negative char, not as 128. A longer
    // label wins only when the shorter one is its prefix.
    struct {
        const char* a;
        const char* b;
        int sign;
    } cases[] = {
        {"com", "com", 0}, {"COM", "com", 0}, {"co", "com", -1}, {"com", "co", 1},  {"", "a", -1},     {"a", "", 1},
        {"", "", 0},       {"9", "a", -1},    {"-a", "a", -1},   {"\x80", "a", -1}, {"a\xff", "a", 1}, {"Zz", "zY", 1},
    };
    for (const auto& c : cases) {
        const int r = compare(c_str_t(c.a), c_str_t(c.b));
        // Only the sign of compare counts: a result of 7 becomes 1 - 0 = 1.
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
    }
    EXPECT_EQ(compare(c_str_t(), c_str_t("")), 0);
    const char* text = "abcdef";
    // The end pointer bounds the label, so "def" behind it must not be read.
    EXPECT_EQ(compare(c_str_t(text, text + 3), c_str_t("ABC")), 0);
}

TEST(SuffixTable, RowsHaveTwoToFourLowerCaseLabelsAbsentSlotsLast)
{
    // An empty table would let the loops below pass without checking a row.
    ASSERT_GT(suffix_table_size, 1000u);
    int idn = 0;
    for (const suffix_t* row = suffix_table_begin(); row != suffix_table_end(); ++row) {
        const int n = label_count(*row);
        ASSERT_GE(n, 2) << text(row->labels[0]);
        for (int slot = n; slot < 4; ++slot)
            ASSERT_TRUE(row->labels[slot].absent()) << "absent slot before a present one";
        for (int slot = 0; slot < n; ++slot) {
            const std::string label = text(row->labels[slot]);
            ASSERT_FALSE(label.empty());
            // 63 bytes is the DNS limit for one label.
            ASSERT_LE(label.size(), 63u);
            ASSERT_NE(label.front(), '-');
            ASSERT_NE(label.back(), '-');
            for (char c : label)
                ASSERT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') << label;
            // Present labels are NUL-terminated strings of their own.
            ASSERT_EQ(*row->labels[slot].end, '\0');
            // rfind from position 0 matches only at the start of the label, so this counts
            // prefixes.
            idn += label.rfind("xn--", 0) == 0;
        }
    }
    EXPECT_GT(idn, 0) << "internationalised labels kept in their ASCII form";
}

TEST(SuffixTable, RowsAreStrictlyAscendingWithShorterSuffixFirst)
{
    // Starts at the second row because each is compared with its predecessor; the strict
    // comparison also rules out duplicates.
    for (const suffix_t* row = suffix_table_begin() + 1; row != suffix_table_end(); ++row)
        ASSERT_LT(compare_rows(row[-1], row[0]), 0)
            << text(row->labels[1]) << "." << text(row->labels[0]) << " out of order";

    // Every listed shorter suffix stands first among the rows extending it.
    std::map<std::string, const suffix_t*> first_of_prefix;
    for (const suffix_t* row = suffix_table_begin(); row != suffix_table_end(); ++row) {
        std::string key;
        for (int slot = 0; slot < label_count(*row); ++slot) {
            key += text(row->labels[slot]) + ".";
            // emplace leaves an existing entry alone, so each prefix keeps the first row that has
            // it.
            first_of_prefix.emplace(key, row);
        }
    }
    for (const suffix_t* row = suffix_table_begin(); row != suffix_table_end(); ++row) {
        std::string key;
        const int n = label_count(*row);
        for (int slot = 0; slot < n; ++slot)
            key += text(row->labels[slot]) + ".";
        EXPECT_EQ(first_of_prefix[key], row) << key << " is not first of its group";
    }
}

TEST(SuffixTable, LevelSearchFindsEveryRowAndNothingElse)
{
    for (const suffix_t* row = suffix_table_begin(); row != suffix_table_end(); ++row) {
        auto range = std::make_pair(suffix_table_begin(), suffix_table_end());
        const int n = label_count(*row);
        for (int slot = 0; slot < n; ++slot) {
            // Search with a copy of the label, so that pointers do not match.
            const std::string key = text(row->labels[slot]);
            range = search(range.first, range.second, slot, c_str_t(key.c_str()));
            // The half-open range must still hold the row after each narrowing.
            ASSERT_LE(range.first, row);
            ASSERT_GT(range.second, row);
        }
        if (n < 4) // the row itself stands first: its next slot is absent
            ASSERT_EQ(range.first, row);
        else
            ASSERT_EQ(range.second - range.first, 1);
    }
    // Labels no row holds at their level: also inside groups whose first
    // row has an absent slot there.
    auto br = search(suffix_table_begin(), suffix_table_end(), 0, c_str_t("br"));
    ASSERT_NE(br.first, br.second);
    auto com_br = search(br.first, br.second, 1, c_str_t("com"));
    ASSERT_NE(com_br.first, com_br.second);
    EXPECT_TRUE(com_br.first->labels[2].absent());
    for (const char* missing : {"zzzz-no-such", "a", "0", "example"}) {
        auto found = search(com_br.first, com_br.second, 2, c_str_t(missing));
        EXPECT_EQ(found.first, found.second) << missing;
    }
    auto none = search(suffix_table_begin(), suffix_table_end(), 0, c_str_t("no-such-tld"));
    EXPECT_EQ(none.first, none.second);
    auto upper = search(suffix_table_begin(), suffix_table_end(), 0, c_str_t("BR"));
    // Equal pointer pairs mean that both spellings select the very same rows.
    EXPECT_EQ(upper, br);
}

TEST(SuffixTable, GroupsWithThreeLabelRowsBeginWithTheirTwoLabelRowWhenListed)
{
    int with_two = 0, without_two = 0;
    // No increment here: the inner loop moves past the group, at least by one row since the
    // group's first row matches itself.
    for (const suffix_t* row = suffix_table_begin(); row != suffix_table_end();) {
        const suffix_t* group = row;
        while (row != suffix_table_end() && compare(row->labels[0], group->labels[0]) == 0 &&
               compare(row->labels[1], group->labels[1]) == 0)
            ++row;
        bool has_three = false;
        for (const suffix_t* r = group; r != row; ++r)
            has_three = has_three || label_count(*r) >= 3;
        if (!has_three)
            continue;
        if (group->labels[2].absent())
            ++with_two;
        else
            ++without_two;
        // Past the first row, a two-label row would be a duplicate or out of order.
        for (const suffix_t* r = group + 1; r != row; ++r)
            EXPECT_FALSE(r->labels[2].absent());
    }
    // Both kinds of group must occur, or one branch above was never tried.
    EXPECT_GT(with_two, 0);
    EXPECT_GT(without_two, 0);
}

} // namespace
} // namespace qd::dnsxl::utils::surbl
