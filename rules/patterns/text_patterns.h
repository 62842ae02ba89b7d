// Pattern tests of the text conditions.
//
// Text patterns are UTF-8 Perl-syntax expressions matched case-insensitively
// over Unicode code points (Boost.Regex with ICU); subjects are made valid
// UTF-8 first (bytes >= 0x80 of invalid text become "?"). A pattern that is
// not valid UTF-8 throws std::out_of_range while decoded; one the library
// rejects throws boost::regex_error. Envelope patterns match bytes.
//
// Patterns come from rule sets and subjects from mail: both are hostile.
// The library bounds every search (a state-count limit, lowered for this
// library in its build file, and a heap-held
// backtracking stack whose size is limited); past those it throws
// std::runtime_error, which the evaluators turn into their condition's
// error. `max_pattern_size` refuses absurd patterns before compiling.
#pragma once

#include <boost/container/small_vector.hpp>
#include <boost/optional.hpp>
#include <boost/regex.hpp>
#include <boost/regex/icu.hpp>

#include "rules/patterns/pattern_prefilter.h"

#include <google/protobuf/repeated_field.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace qd::rules {

inline constexpr std::size_t max_pattern_size = 64 * 1024;

// Compiles one text pattern: perl syntax, case-insensitive, code points.
boost::u32regex compile_text_pattern(const std::string& pattern);

// A pattern list resolved lazily, each pattern at the first subject that
// reaches it, and then reused for the following subjects of the same
// evaluation; compile errors therefore surface where a per-subject compile
// would raise them first. The compiled forms come from the pattern cache,
// so a pattern is compiled once across messages.
class text_patterns_t {
public:
    using items_t = google::protobuf::RepeatedPtrField<std::string>;
    // Called with the pattern and the library's text when a pattern does
    // not compile; it must throw.
    using compile_error_t = std::function<void(const std::string& pattern, const std::string& what)>;

    text_patterns_t(const items_t& items, compile_error_t on_error);

    // First pattern found in `subject`, in list order; false when none.
    bool search(const std::string& subject, std::string& matched);
    // The same for a subject that is valid UTF-8 already (no copy made).
    // With `hits`, the prefilter's scan of this subject, a screened pattern
    // it rules out is skipped: it compiles (the prefilter took only such
    // patterns) and cannot match, so neither answer nor error changes.
    bool search_valid(std::string_view subject, std::string& matched, const prefilter_hits_t* hits = nullptr);
    // Resolves the patterns in `prefilter`; returns whether any is screened
    // there (only then are scans worth asking for).
    bool use_prefilter(const pattern_prefilter_t* prefilter);
    // After use_prefilter: when every pattern is screened and anchored on
    // a field name (pattern_prefilter_t::field_name), those names; else
    // null (no field can be ruled out by its name).
    const field_names_t* field_names() const { return field_names_ ? &*field_names_ : nullptr; }
    // Compiles every pattern now (lists compiled once per evaluation), so
    // that a bad one fails before any search; after use_prefilter, the
    // patterns it screens (which compile) are left to the searches.
    void compile_all();

    // For a search on another thread (compiled patterns are safe to share
    // between threads): the compiled patterns a search of one subject with
    // `hits` tries, in list order, compiled here. At a pattern that does
    // not compile the list ends and `uncompiled` is its index: a search
    // that reaches it without a match calls `raise(uncompiled)` back on
    // this thread, which reports the error as `search_valid` would.
    struct plan_t {
        // Most conditions hold one or two patterns: in place, no allocation.
        boost::container::small_vector<std::pair<int, std::shared_ptr<const boost::u32regex>>, 2> patterns;
        int uncompiled = -1;
    };
    plan_t plan(const prefilter_hits_t* hits);
    [[noreturn]] void raise(int index);
    const std::string& item(int index) const { return items_.Get(index); }

private:
    const boost::u32regex& get(int index);
    // Whether the prefilter's `hits` of a subject rule pattern `index` out.
    bool ruled_out(int index, const prefilter_hits_t* hits) const;

    const items_t& items_;
    compile_error_t on_error_;
    std::vector<std::shared_ptr<const boost::u32regex>> compiled_;
    // Per pattern, its index in the prefilter when screened there, else -1
    // (most conditions hold one or two patterns: in place, no allocation).
    boost::container::small_vector<int, 2> screened_;
    std::optional<field_names_t> field_names_;
};

// The rule set's envelope prefilter with its scans of one message's
// addresses, each address scanned once, at the first condition that tests
// it.
class address_screen_t {
public:
    void use_prefilter(std::shared_ptr<const pattern_prefilter_t> prefilter) { prefilter_ = std::move(prefilter); }
    const pattern_prefilter_t* prefilter() const { return prefilter_.get(); }
    // The scan of `address`; null without a prefilter.
    const prefilter_hits_t* hits(const std::string& address);

private:
    std::shared_ptr<const pattern_prefilter_t> prefilter_;
    std::unordered_map<std::string, prefilter_hits_t> hits_;
};

// The envelope test: bytes, perl syntax, case-insensitive, compiled once
// through the pattern cache; throws boost::regex_error for a bad pattern.
// With `screen`, a pattern its prefilter rules out for `subject` is not
// searched: it compiles (the prefilter took only such patterns) and cannot
// match, so neither answer nor error changes.
bool search_address_patterns(const std::string& subject,
                             const google::protobuf::RepeatedPtrField<std::string>& patterns, std::string& matched,
                             address_screen_t* screen = nullptr);

} // namespace qd::rules
