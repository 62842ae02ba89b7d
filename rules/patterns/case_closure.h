// The case closures of the prefilter's rewrite (pattern_prefilter.h): every
// unit the exact engine takes for a given one when it ignores case, in the
// two alphabets patterns are written in. The code point table is built once
// per process, on first use, and then only read.
#pragma once

#include <cstdint>
#include <vector>

namespace qd::rules {

enum class pattern_alphabet_t {
    code_points, // text patterns: UTF-8, Unicode case folding of ICU
    bytes,       // byte patterns (the envelope kind): case folding of the global locale
};

} // namespace qd::rules

namespace qd::rules::prefilter {

constexpr std::uint32_t max_code_point = 0x10FFFF;

// Appends every unit that folds to the same lower case as `c` (`c` itself
// among them, unless it is a lower case that folds on again).
void case_closure(pattern_alphabet_t alphabet, std::uint32_t c, std::vector<std::uint32_t>& out);
// The lower case the exact engine folds `c` to.
std::uint32_t case_fold(pattern_alphabet_t alphabet, std::uint32_t c);

} // namespace qd::rules::prefilter
