// Case closures of code points (ICU) and bytes (the global locale); see
// case_closure.h.
#include "rules/patterns/case_closure.h"

#include <boost/regex.hpp>
#include <unicode/uchar.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace qd::rules::prefilter {

namespace {

// Every code point grouped by its ICU lower case, as the exact engine
// folds case: closure(p) is every c with u_tolower(c) == u_tolower(p). Some
// 1,400 code points have a lower case other than themselves: one sorted
// array of (lower case, code point) holds them in some 11 KB, where a map
// of vectors took ten times that for the life of the process.
class code_point_cases_t {
public:
    code_point_cases_t()
    {
        for (UChar32 c = 0; c <= static_cast<UChar32>(max_code_point); ++c) {
            if (c >= 0xD800 && c <= 0xDFFF)
                continue;
            const UChar32 lower = u_tolower(c);
            if (lower != c)
                others_.emplace_back(static_cast<std::uint32_t>(lower), static_cast<std::uint32_t>(c));
        }
        // Stable: the code points of one lower case stay ascending.
        std::stable_sort(others_.begin(), others_.end(),
                         [](const pair_t& a, const pair_t& b) { return a.first < b.first; });
        others_.shrink_to_fit();
    }

    void closure(std::uint32_t p, std::vector<std::uint32_t>& out) const
    {
        const auto lower = static_cast<std::uint32_t>(u_tolower(static_cast<UChar32>(p)));
        if (static_cast<std::uint32_t>(u_tolower(static_cast<UChar32>(lower))) == lower)
            out.push_back(lower);
        auto it = std::lower_bound(others_.begin(), others_.end(), lower,
                                   [](const pair_t& a, std::uint32_t key) { return a.first < key; });
        for (; it != others_.end() && it->first == lower; ++it)
            out.push_back(it->second);
    }

private:
    using pair_t = std::pair<std::uint32_t, std::uint32_t>;
    std::vector<pair_t> others_;
};

const code_point_cases_t& code_point_cases()
{
    static const code_point_cases_t cases;
    return cases;
}

// Bytes grouped by the case folding the envelope patterns compile with.
void byte_closure(std::uint32_t b, std::vector<std::uint32_t>& out)
{
    const boost::regex_traits<char> traits;
    const char lower = traits.translate_nocase(static_cast<char>(b));
    for (unsigned c = 0; c < 256; ++c)
        if (traits.translate_nocase(static_cast<char>(c)) == lower)
            out.push_back(c);
}

} // namespace

void case_closure(pattern_alphabet_t alphabet, std::uint32_t c, std::vector<std::uint32_t>& out)
{
    if (alphabet == pattern_alphabet_t::bytes)
        byte_closure(c, out);
    else
        code_point_cases().closure(c, out);
}

std::uint32_t case_fold(pattern_alphabet_t alphabet, std::uint32_t c)
{
    if (alphabet == pattern_alphabet_t::bytes)
        return static_cast<unsigned char>(boost::regex_traits<char>().translate_nocase(static_cast<char>(c)));
    return static_cast<std::uint32_t>(u_tolower(static_cast<UChar32>(c)));
}

} // namespace qd::rules::prefilter
