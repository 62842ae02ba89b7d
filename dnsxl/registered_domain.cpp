// SURBL registered-domain reduction; see registered_domain.h.
#include "dnsxl/registered_domain.h"

#include "surbl/suffix_table.h"

#include <algorithm>

namespace qd::dnsxl::utils::surbl {

namespace {

// The last labels of a host, right to left: label 1 is the top-level one.
// Only the last six are located; that is all the walk can use.
struct labels_t {
    static constexpr int kept = 6;
    const char* text;
    const char* text_end;
    c_str_t label[kept];
    int count = 0;     // labels located (at most `kept`)
    bool more = false; // the host has more than `kept` labels

    labels_t(const char* begin, const char* end) : text(begin), text_end(end)
    {
        const char* right = end;
        const char* p = end;
        while (count < kept) {
            while (p != begin && p[-1] != '.')
                --p;
            label[count++] = c_str_t(p, right);
            if (p == begin)
                return;
            --p; // the dot
            right = p;
        }
        more = true;
    }

    bool exactly(int n) const { return count == n && !more; }
    // The text from label `n` (1-based from the right) to the end.
    std::string tail(int n) const
    {
        if (n >= count && !more)
            return std::string(text, text_end);
        return std::string(label[n - 1].begin, text_end);
    }
    // The text after the empty label `n`, from the dot that follows it.
    std::string after_empty(int n) const { return std::string(label[n - 1].end, text_end); }
};

using range_t = std::pair<const suffix_t*, const suffix_t*>;

range_t search(range_t range, int slot, const c_str_t& key)
{
    const auto lower = std::lower_bound(range.first, range.second, key, [slot](const suffix_t& row, const c_str_t& k) {
        return compare(row.labels[slot], k) < 0;
    });
    const auto upper = std::upper_bound(lower, range.second, key, [slot](const c_str_t& k, const suffix_t& row) {
        return compare(k, row.labels[slot]) < 0;
    });
    return {lower, upper};
}

} // namespace

std::string reduce_to_registered_domain(const std::string& host)
{
    const char* begin = host.data();
    const char* end = begin + host.size();
    if (end != begin && end[-1] == '.')
        --end;
    const labels_t labels(begin, end);

    range_t range{suffix_table_begin(), suffix_table_end()};
    int longest = 1; // labels of the longest listed suffix found so far
    for (int level = 1; level <= 4; ++level) {
        // `range` holds the rows whose first level-1 slots are labels
        // 1 .. level-1; the row that is exactly those labels, when listed,
        // stands first (its next slot is absent).
        if (level > 2 && range.first->labels[level - 1].absent())
            longest = level - 1;
        if (labels.exactly(level - 1))
            return labels.tail(longest == level - 1 ? level - 1 : longest + 1);
        const c_str_t& label = labels.label[level - 1];
        if (label.empty())
            return level == 1 ? std::string() : labels.after_empty(level);
        range = search(range, level - 1, label);
        if (range.first == range.second)
            return labels.tail(longest + 1);
    }
    // Four labels matched: a four-label row.
    return labels.tail(labels.exactly(4) ? 4 : 5);
}

} // namespace qd::dnsxl::utils::surbl
