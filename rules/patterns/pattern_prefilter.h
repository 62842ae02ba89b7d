// A multi-pattern prefilter: one Hyperscan scan of a subject tells which
// patterns of a rule set may match it, so that the exact engine runs only
// for those.
//
// The prefilter never decides a match; it only rules patterns out. Every
// pattern is first rewritten into an expression that matches at least
// wherever the exact engine could match it (`prefilter_expression`):
// case-insensitive letters become the explicit class of every code point
// the exact engine folds to the same lower case (U+212A KELVIN SIGN is a
// "k" there), anchors, word boundaries and look-around are dropped, and
// \d, \w, \s take in every non-ASCII character. A pattern whose syntax the
// rewrite does not know for certain (back-references, conditionals,
// extended mode, unknown escapes ...), one the exact engine rejects, one
// Hyperscan cannot compile (or that matches the empty subject), and one
// that repeats a group holding a repeat or an alternative (the searches
// the exact engine may end with its complexity error) is not screened: it
// always runs exactly.
//
// Subjects are scanned as the exact engine reads them: valid UTF-8, in
// code points, for text patterns; raw bytes for envelope patterns.
#pragma once

#include "rules/patterns/case_closure.h"
#include "rules/patterns/field_name_screen.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct hs_database;

namespace qd::rules {

// An expression for Hyperscan (HS_FLAG_DOTALL, plus HS_FLAG_UTF8 for code
// points) matching a superset of what the exact engine matches for
// `pattern`; nothing when the rewrite cannot vouch for that.
std::optional<std::string> prefilter_expression(const std::string& pattern, pattern_alphabet_t alphabet);

// What one scan found: the screened patterns that may match, ascending;
// `all` when every pattern has to run (no scan made, or the scan failed).
struct prefilter_hits_t {
    bool all = true;
    std::vector<std::uint32_t> ids;

    bool may_match(int index) const;
};

class pattern_prefilter_t {
public:
    // `patterns` distinct; `exact_compiles` tells whether the exact engine
    // takes a pattern (one it rejects must still run, to fail).
    pattern_prefilter_t(std::vector<std::string> patterns, pattern_alphabet_t alphabet,
                        const std::function<bool(const std::string&)>& exact_compiles);
    ~pattern_prefilter_t();
    pattern_prefilter_t(const pattern_prefilter_t&) = delete;
    pattern_prefilter_t& operator=(const pattern_prefilter_t&) = delete;

    // Index of `pattern`, -1 when it is not one of this prefilter's.
    int index(const std::string& pattern) const;
    // Whether a scan can rule pattern `index` out.
    bool screened(int index) const;
    std::size_t screened_count() const { return screened_count_; }
    // For a screened text pattern "^" NAME ":" ... (NAME of letters,
    // digits, "_" and "-", no quantifier on either, no top-level "|"): the
    // lower-case NAME. Such a pattern matches at the start of a subject
    // only if the subject begins with NAME and ":" in any case; elsewhere
    // only after a line separator.
    std::optional<std::string_view> field_name(int index) const;
    std::size_t size() const { return patterns_.size(); }

    // One pass over `subject`; not reentrant per thread (one scratch
    // space per thread, grown for the largest database it served).
    prefilter_hits_t scan(std::string_view subject) const;

private:
    std::vector<std::string> patterns_;
    std::unordered_map<std::string_view, int> index_;
    std::vector<bool> screened_;
    std::vector<std::string> field_names_; // empty: none
    std::size_t screened_count_ = 0;
    hs_database* database_ = nullptr;
    std::uint64_t serial_ = 0;
};

// Number of prefilter databases built so far (for tests and statistics).
std::size_t prefilter_builds();

} // namespace qd::rules
