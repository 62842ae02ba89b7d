// Label comparison of the suffix table and the reduction.
#include "surbl/suffix_table.h"

namespace qd::dnsxl::utils::surbl {

namespace {

// C `tolower` in the C locale, without its undefined behaviour for
// negative values other than EOF.
signed char lower(char c) noexcept
{
    return (c >= 'A' && c <= 'Z') ? static_cast<signed char>(c - 'A' + 'a') : static_cast<signed char>(c);
}

} // namespace

int compare(const c_str_t& a, const c_str_t& b) noexcept
{
    const char* p = a.begin;
    const char* q = b.begin;
    for (; p != a.end && q != b.end; ++p, ++q) {
        const signed char x = lower(*p);
        const signed char y = lower(*q);
        if (x != y)
            return x < y ? -1 : 1;
    }
    const std::ptrdiff_t diff = static_cast<std::ptrdiff_t>(a.size()) - static_cast<std::ptrdiff_t>(b.size());
    return diff < 0 ? -1 : (diff > 0 ? 1 : 0);
}

} // namespace qd::dnsxl::utils::surbl
