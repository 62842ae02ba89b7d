// The prefilter's rewrite of one pattern (pattern_prefilter.h): a single
// pass over the pattern in the exact engine's syntax that emits a Hyperscan
// expression matching a superset of what the exact engine matches, and the
// field name the pattern is anchored on, or gives up on a construct it does
// not know for certain.
#pragma once

#include "rules/patterns/case_closure.h"
#include "rules/patterns/field_name_screen.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qd::rules::prefilter {

struct rewritten_t {
    std::string expression;
    std::string field_name; // empty: none
};

// The rewrite of `pattern` (UTF-8 for code points); nothing when the
// rewrite cannot vouch for a superset.
std::optional<rewritten_t> rewrite(const std::string& pattern, pattern_alphabet_t alphabet);

// What the rewriter throws when it gives up.
struct not_taken_t {};

inline bool is_digit(std::uint32_t c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_alnum(std::uint32_t c) { return c < 0x80 && std::isalnum(static_cast<int>(c)); }

// The rewrite: a single pass over the pattern that emits a superset
// expression or gives up (throws not_taken_t).
class rewriter_t {
public:
    rewriter_t(std::vector<std::uint32_t> units, pattern_alphabet_t alphabet)
        : in_(std::move(units)), alphabet_(alphabet),
          top_(alphabet == pattern_alphabet_t::bytes ? 0xFF : max_code_point)
    {
    }

    rewritten_t run();

private:
    // The top level, groups and repeats (pattern_rewriter.cpp).
    std::string expression();
    // One pattern character read by the top-level loop, with what follows
    // it where it opens a construct.
    void step(std::uint32_t c);
    void note_atom_start(std::uint32_t c);
    void open_group();
    void close_group();
    void alternative();
    // "*", "+" or "?" after an atom; `after_group` when that atom is a
    // varying group.
    void repeat(std::uint32_t c, bool after_group);
    // "{n}", "{n,}" or "{n,m}" after an atom.
    void counted(bool after_group);
    // The innermost open group now holds a repeat or an alternative.
    void mark_varies();
    // Records the repeat just written when it is a top-level unbounded
    // repeat of ".", a cut for `longest_run`.
    void cut_if_unbounded();

    // A top-level sequence matches only where each of its parts does, so
    // any run between its ".*" (or ".+", ".{n,}") is a superset too: far cheaper
    // for Hyperscan to compile in bulk than many expressions with ".*".
    // The run with the most atoms is taken, a later one when it has a few:
    // what comes first is mostly context ("subject: " of
    // "^subject: .*never-seen"), what follows is what tells patterns apart.
    std::string longest_run(const std::vector<std::pair<std::size_t, std::size_t>>& cuts) const;

    // After "(?": returns whether a group opens (else the construct is
    // consumed whole: a comment or inline options); `dropped` for
    // look-around.
    bool group_kind(bool& dropped);
    void group_name(std::uint32_t close);
    void counted_repeat();
    // Lazy and possessive forms match no more than the greedy one.
    void quantifier_suffix();

    bool bytes() const { return alphabet_ == pattern_alphabet_t::bytes; }
    std::uint32_t peek(std::size_t ahead = 0) const
    {
        return pos_ + ahead < in_.size() ? in_[pos_ + ahead] : 0xFFFFFFFFu;
    }
    std::uint32_t next();

    // Literals, classes, escapes and brackets (pattern_rewriter_escapes.cpp).
    void unit(std::string& out, std::uint32_t c) const;
    void closure(std::uint32_t c, std::vector<std::uint32_t>& out) const { case_closure(alphabet_, c, out); }
    std::uint32_t fold(std::uint32_t c) const { return case_fold(alphabet_, c); }

    // Every unit the exact engine takes for `c` under case-insensitivity.
    void literal(std::uint32_t c);
    void emit_class(std::vector<std::uint32_t>& set, bool wide, bool negated);

    enum class escape_kind_t { unit, digit, word, space, not_digit, not_word, any, zero_width };

    // Reads the escape after a backslash.
    escape_kind_t read_escape(std::uint32_t& value, bool in_class);
    std::uint32_t hex_escape();
    void property_name();
    // The ASCII members of \d, \w and \s; non-ASCII members come with `wide`.
    static void add_ascii_class(escape_kind_t kind, std::vector<std::uint32_t>& set);
    // Outside a bracket; returns whether a quantifier may follow.
    bool escape();
    // A bracket expression; its superset as one class.
    void bracket();
    void range(std::uint32_t lo, std::uint32_t hi, bool negated, std::vector<std::uint32_t>& set, bool& any) const;

    std::vector<std::uint32_t> in_;
    std::size_t pos_ = 0;
    pattern_alphabet_t alphabet_;
    std::uint32_t top_;
    std::string out_;
    std::vector<std::size_t> atom_starts_; // of the top level

    // Per open group: whether it is dropped (look-around), and the
    // output length to cut back to.
    struct group_t {
        bool dropped;
        std::size_t mark;
        bool varies = false; // holds a repeat or an alternative
    };
    std::vector<group_t> groups_;
    bool atom_ = false; // the output ends with something a quantifier may follow
    // The atom is a group that holds a repeat or an alternative: a
    // repeat of it is how searches blow up, and the exact engine stops
    // those with an error that a ruled-out subject would never raise,
    // so such patterns always run exactly.
    bool varying_atom_ = false;
    // Where the last atom of the top level begins, and the top-level
    // unbounded repeats of "." as [begin, end) of the output (see
    // `longest_run`).
    std::size_t atom_start_ = 0;
    std::vector<std::pair<std::size_t, std::size_t>> cuts_;
    bool top_alternative_ = false;
    field_name_prefix_t field_name_;
};

} // namespace qd::rules::prefilter
