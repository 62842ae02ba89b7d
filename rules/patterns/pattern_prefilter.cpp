// Multi-pattern prefilter; see pattern_prefilter.h.
#include "rules/patterns/pattern_prefilter.h"

#include "mime/codec.h"

#include <hs/hs.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace qd::rules {

namespace {

using prefilter::max_code_point;

bool decode_utf8(const std::string& text, std::vector<std::uint32_t>& out)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned lead = *p++;
        if (lead < 0x80) {
            out.push_back(lead);
            continue;
        }
        int more = 0;
        std::uint32_t cp = 0;
        if (lead >= 0xC2 && lead <= 0xDF) {
            more = 1;
            cp = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            more = 2;
            cp = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            more = 3;
            cp = lead & 0x07;
        } else {
            return false;
        }
        if (end - p < more)
            return false;
        for (int i = 0; i < more; ++i) {
            if ((p[i] & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        p += more;
        if ((more == 2 && cp < 0x800) || (more == 3 && (cp < 0x10000 || cp > max_code_point)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        out.push_back(cp);
    }
    return true;
}

// The value of a hexadecimal digit code point, or -1.
int hex_value(std::uint32_t c) { return c < 0x80 ? mime::codec::hex_digit_value(static_cast<unsigned char>(c)) : -1; }

bool is_digit(std::uint32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(std::uint32_t c) { return c < 0x80 && std::isalnum(static_cast<int>(c)); }

struct not_taken_t {};

struct rewritten_t {
    std::string expression;
    std::string field_name; // empty: none
};

// The rewrite: a single pass over the pattern that emits a superset
// expression or gives up (throws not_taken_t).
class rewriter_t {
public:
    rewriter_t(std::vector<std::uint32_t> units, pattern_alphabet_t alphabet)
        : in_(std::move(units)), alphabet_(alphabet), top_(alphabet == pattern_alphabet_t::bytes ? 0xFF : max_code_point)
    {
    }

    rewritten_t run()
    {
        rewritten_t done;
        done.expression = expression();
        if (!bytes())
            done.field_name = field_name_.name(top_alternative_);
        return done;
    }

private:
    std::string expression()
    {
        // Per open group: whether it is dropped (look-around), and the
        // output length to cut back to.
        struct group_t {
            bool dropped;
            std::size_t mark;
            bool varies = false; // holds a repeat or an alternative
        };
        std::vector<group_t> groups;
        bool atom = false; // the output ends with something a quantifier may follow
        // The atom is a group that holds a repeat or an alternative: a
        // repeat of it is how searches blow up, and the exact engine stops
        // those with an error that a ruled-out subject would never raise,
        // so such patterns always run exactly.
        bool varying_atom = false;
        const auto varies = [&] {
            if (!groups.empty())
                groups.back().varies = true;
        };
        // Where the last atom of the top level begins, and the top-level
        // unbounded repeats of "." as [begin, end) of the output (see
        // `longest_run`).
        std::size_t atom_start = 0;
        std::vector<std::pair<std::size_t, std::size_t>> cuts;
        const auto cut_if_unbounded = [&] {
            if (groups.empty() && out_.compare(atom_start, 1, ".") == 0 && atom_start + 1 < out_.size() &&
                out_[atom_start + 1] != '?')
                cuts.emplace_back(atom_start, out_.size());
        };
        while (pos_ < in_.size()) {
            const std::uint32_t c = in_[pos_++];
            field_name_.next(c);
            const bool after_group = varying_atom;
            varying_atom = false;
            if (groups.empty() && c != '*' && c != '+' && c != '?' && c != '{') {
                atom_start = out_.size();
                if (c != '(' && c != ')' && c != '|' && c != '^' && c != '$')
                    atom_starts_.push_back(atom_start);
            }
            switch (c) {
            case '\\':
                atom = escape();
                break;
            case '.':
                out_ += '.';
                atom = true;
                break;
            case '^':
            case '$':
                atom = false;
                break;
            case '[':
                bracket();
                atom = true;
                break;
            case '(': {
                bool dropped = false;
                bool opens = true;
                if (peek() == '?') {
                    ++pos_;
                    opens = group_kind(dropped);
                }
                if (opens) {
                    groups.push_back({dropped, out_.size()});
                    out_ += "(?:";
                }
                atom = false;
                break;
            }
            case ')': {
                if (groups.empty())
                    throw not_taken_t{};
                const group_t group = groups.back();
                groups.pop_back();
                if (groups.empty())
                    atom_start = group.mark;
                if (group.dropped) {
                    out_.resize(group.mark);
                    atom = false;
                } else {
                    out_ += ')';
                    atom = true;
                    if (group.varies) {
                        varying_atom = true;
                        varies();
                    }
                }
                break;
            }
            case '|':
                out_ += '|';
                atom = false;
                varies();
                top_alternative_ = top_alternative_ || groups.empty();
                break;
            case '*':
            case '+':
            case '?':
                if (!atom || (after_group && c != '?'))
                    throw not_taken_t{};
                out_ += static_cast<char>(c);
                quantifier_suffix();
                atom = false;
                varies();
                if (c != '?')
                    cut_if_unbounded();
                break;
            case '{':
                if (!atom || after_group)
                    throw not_taken_t{};
                counted_repeat();
                quantifier_suffix();
                atom = false;
                varies();
                if (out_.size() >= 2 && out_.compare(out_.size() - 2, 2, ",}") == 0)
                    cut_if_unbounded();
                break;
            default:
                literal(c);
                atom = true;
                break;
            }
        }
        if (!groups.empty())
            throw not_taken_t{};
        if (top_alternative_ || cuts.empty())
            return out_;
        return longest_run(cuts);
    }

    // A top-level sequence matches only where each of its parts does, so
    // any run between its ".*" (or ".+", ".{n,}") is a superset too: far cheaper
    // for Hyperscan to compile in bulk than many expressions with ".*".
    // The run with the most atoms is taken, a later one when it has a few:
    // what comes first is mostly context ("subject: " of
    // "^subject: .*never-seen"), what follows is what tells patterns apart.
    std::string longest_run(const std::vector<std::pair<std::size_t, std::size_t>>& cuts) const
    {
        std::vector<std::pair<std::size_t, std::size_t>> runs;
        std::size_t begin = 0;
        for (const auto& [cut_begin, cut_end] : cuts) {
            runs.emplace_back(begin, cut_begin);
            begin = cut_end;
        }
        runs.emplace_back(begin, out_.size());
        const auto atoms = [&](const std::pair<std::size_t, std::size_t>& run) {
            return std::count_if(atom_starts_.begin(), atom_starts_.end(),
                                 [&](std::size_t at) { return at >= run.first && at < run.second; });
        };
        constexpr long telling_atoms = 3;
        std::optional<std::pair<std::size_t, std::size_t>> best;
        long best_atoms = 0;
        for (std::size_t i = 1; i < runs.size(); ++i)
            if (atoms(runs[i]) >= std::max(best_atoms + 1, telling_atoms)) {
                best = runs[i];
                best_atoms = atoms(runs[i]);
            }
        if (!best) {
            for (const auto& run : runs)
                if (atoms(run) > best_atoms) {
                    best = run;
                    best_atoms = atoms(run);
                }
        }
        if (!best)
            return out_;
        return out_.substr(best->first, best->second - best->first);
    }

    bool bytes() const { return alphabet_ == pattern_alphabet_t::bytes; }

    std::uint32_t peek(std::size_t ahead = 0) const { return pos_ + ahead < in_.size() ? in_[pos_ + ahead] : 0xFFFFFFFFu; }

    std::uint32_t next()
    {
        if (pos_ >= in_.size())
            throw not_taken_t{};
        return in_[pos_++];
    }

    void unit(std::string& out, std::uint32_t c) const
    {
        char buffer[16];
        if (bytes())
            std::snprintf(buffer, sizeof buffer, "\\x%02X", static_cast<unsigned>(c));
        else
            std::snprintf(buffer, sizeof buffer, "\\x{%X}", static_cast<unsigned>(c));
        out += buffer;
    }

    void closure(std::uint32_t c, std::vector<std::uint32_t>& out) const { prefilter::case_closure(alphabet_, c, out); }

    // Every unit the exact engine takes for `c` under case-insensitivity.
    void literal(std::uint32_t c)
    {
        std::vector<std::uint32_t> set;
        closure(c, set);
        emit_class(set, false, false);
    }

    void emit_class(std::vector<std::uint32_t>& set, bool wide, bool negated)
    {
        std::sort(set.begin(), set.end());
        set.erase(std::unique(set.begin(), set.end()), set.end());
        if (!negated && !wide && set.size() == 1) {
            unit(out_, set.front());
            return;
        }
        out_ += negated ? "[^" : "[";
        for (std::uint32_t c : set)
            unit(out_, c);
        if (wide) {
            unit(out_, 0x80);
            out_ += '-';
            unit(out_, top_);
        }
        out_ += ']';
    }

    enum class escape_kind_t { unit, digit, word, space, not_digit, not_word, any, zero_width };

    // Reads the escape after a backslash.
    escape_kind_t read_escape(std::uint32_t& value, bool in_class)
    {
        const std::uint32_t c = next();
        static const std::pair<char, escape_kind_t> classes[] = {
            {'d', escape_kind_t::digit},     {'w', escape_kind_t::word},     {'s', escape_kind_t::space},
            {'D', escape_kind_t::not_digit}, {'W', escape_kind_t::not_word}, {'S', escape_kind_t::any}};
        static const std::pair<char, char> controls[] = {{'t', '\t'}, {'n', '\n'}, {'r', '\r'}, {'f', '\f'}};
        for (const auto& [name, kind] : classes)
            if (c == static_cast<std::uint32_t>(name))
                return kind;
        for (const auto& [name, code] : controls)
            if (c == static_cast<std::uint32_t>(name)) {
                value = static_cast<std::uint32_t>(code);
                return escape_kind_t::unit;
            }
        switch (c) {
        case 'x':
            value = hex_escape();
            return escape_kind_t::unit;
        case 'p':
        case 'P':
            if (bytes())
                throw not_taken_t{};
            property_name();
            return escape_kind_t::any;
        case 'b':
        case 'B':
        case 'A':
        case 'z':
        case 'Z':
        case 'G':
        case '<':
        case '>':
        case '`':
        case '\'':
            if (in_class)
                throw not_taken_t{};
            return escape_kind_t::zero_width;
        default:
            break;
        }
        if (c < 0x80 && (is_ascii_alnum(c) || c < 0x20 || c == 0x7F))
            throw not_taken_t{}; // back-references, \Q, \c, \e, \h, \v, \X ... handled apart or not at all
        value = c;
        return escape_kind_t::unit;
    }

    std::uint32_t hex_escape()
    {
        std::uint32_t value = 0;
        if (peek() == '{') {
            ++pos_;
            int digits = 0;
            while (peek() != '}') {
                const std::uint32_t h = next();
                if (hex_value(h) < 0 || ++digits > 8)
                    throw not_taken_t{};
                value = value * 16 + std::uint32_t(hex_value(h));
            }
            ++pos_;
            if (digits == 0)
                throw not_taken_t{};
        } else {
            for (int i = 0; i < 2; ++i) {
                const std::uint32_t h = next();
                if (hex_value(h) < 0)
                    throw not_taken_t{};
                value = value * 16 + std::uint32_t(hex_value(h));
            }
        }
        if (value > top_ || (value >= 0xD800 && value <= 0xDFFF))
            throw not_taken_t{};
        return value;
    }

    void property_name()
    {
        if (peek() != '{') {
            if (!is_ascii_alnum(next()))
                throw not_taken_t{};
            return;
        }
        ++pos_;
        while (next() != '}') {
        }
    }

    // The ASCII members of \d, \w and \s; non-ASCII members come with `wide`.
    static void add_ascii_class(escape_kind_t kind, std::vector<std::uint32_t>& set)
    {
        for (std::uint32_t c = 0; c < 0x80; ++c) {
            bool in = false;
            if (kind == escape_kind_t::digit)
                in = is_digit(c);
            else if (kind == escape_kind_t::word)
                in = is_ascii_alnum(c) || c == '_';
            else if (kind == escape_kind_t::space)
                in = c <= 0x20 || c == 0x7F;
            if (in)
                set.push_back(c);
        }
    }

    // Outside a bracket; returns whether a quantifier may follow.
    bool escape()
    {
        if (peek() == 'Q') {
            ++pos_;
            bool any = false;
            while (pos_ < in_.size()) {
                if (in_[pos_] == '\\' && peek(1) == 'E') {
                    pos_ += 2;
                    break;
                }
                literal(in_[pos_++]);
                any = true;
            }
            if (!any)
                throw not_taken_t{};
            return true;
        }
        std::uint32_t value = 0;
        const escape_kind_t kind = read_escape(value, false);
        std::vector<std::uint32_t> set;
        switch (kind) {
        case escape_kind_t::unit:
            literal(value);
            return true;
        case escape_kind_t::digit:
        case escape_kind_t::word:
        case escape_kind_t::space:
            add_ascii_class(kind, set);
            emit_class(set, true, false);
            return true;
        case escape_kind_t::not_digit:
        case escape_kind_t::not_word:
            add_ascii_class(kind == escape_kind_t::not_digit ? escape_kind_t::digit : escape_kind_t::word, set);
            emit_class(set, false, true);
            return true;
        case escape_kind_t::any:
            out_ += '.';
            return true;
        case escape_kind_t::zero_width:
            return false;
        }
        throw not_taken_t{};
    }

    // A bracket expression; its superset as one class.
    void bracket()
    {
        const bool negated = peek() == '^';
        if (negated)
            ++pos_;
        std::vector<std::uint32_t> set;
        bool wide = false;
        bool any = false;
        bool first = true;
        for (;;) {
            std::uint32_t c = next();
            if (c == ']' && !first)
                break;
            first = false;
            if (c == '[' && (peek() == ':' || peek() == '=' || peek() == '.')) {
                if (peek() != ':')
                    throw not_taken_t{};
                // A named class: anything, for a superset.
                pos_ += 1;
                while (!(next() == ':' && peek() == ']')) {
                }
                ++pos_;
                any = true;
                continue;
            }
            bool single = true;
            if (c == '\\') {
                const escape_kind_t kind = read_escape(c, true);
                if (kind != escape_kind_t::unit) {
                    single = false;
                    if (kind == escape_kind_t::digit || kind == escape_kind_t::word || kind == escape_kind_t::space) {
                        if (negated && kind == escape_kind_t::space) {
                            for (std::uint32_t s : {' ', '\t', '\n', '\r'})
                                set.push_back(s);
                        } else {
                            add_ascii_class(kind, set);
                            wide = true;
                        }
                    } else {
                        any = true;
                    }
                }
            }
            if (!single)
                continue;
            if (peek() == '-' && peek(1) != ']' && peek(1) != 0xFFFFFFFFu) {
                pos_ += 1;
                std::uint32_t hi = next();
                if (hi == '[')
                    throw not_taken_t{};
                if (hi == '\\' && read_escape(hi, true) != escape_kind_t::unit)
                    throw not_taken_t{};
                range(c, hi, negated, set, any);
            } else {
                closure(c, set);
            }
        }
        if (any) {
            out_ += '.';
            return;
        }
        if (negated) {
            // Negated with \d, \w or wide members: rule out only ASCII.
            if (wide)
                set.erase(std::remove_if(set.begin(), set.end(), [](std::uint32_t c) { return c >= 0x80; }),
                          set.end());
            emit_class(set, false, true);
            return;
        }
        emit_class(set, wide, false);
    }

    void range(std::uint32_t lo, std::uint32_t hi, bool negated, std::vector<std::uint32_t>& set, bool& any) const
    {
        if (lo > hi)
            throw not_taken_t{};
        if (negated) {
            // Only ranges within one run of digits or letters of one case,
            // where the exact engine's reading of the range is plain.
            const auto within = [&](std::uint32_t a, std::uint32_t b) { return lo >= a && hi <= b; };
            if (!(within('0', '9') || within('a', 'z') || within('A', 'Z'))) {
                any = true;
                return;
            }
        }
        if (!bytes() && hi >= 0x80) {
            any = true;
            return;
        }
        // The range as written and as folded, each member case-closed.
        std::vector<std::uint32_t> members;
        for (std::uint32_t c = lo; c <= hi; ++c)
            members.push_back(c);
        const std::uint32_t flo = fold(lo);
        const std::uint32_t fhi = fold(hi);
        for (std::uint32_t c = flo; c <= fhi && c <= top_; ++c)
            members.push_back(c);
        for (std::uint32_t c : members)
            closure(c, set);
    }

    std::uint32_t fold(std::uint32_t c) const { return prefilter::case_fold(alphabet_, c); }

    // After "(?": returns whether a group opens (else the construct is
    // consumed whole: a comment or inline options); `dropped` for
    // look-around.
    bool group_kind(bool& dropped)
    {
        const std::uint32_t c = next();
        switch (c) {
        case ':':
        case '>':
            return true;
        case '=':
        case '!':
            dropped = true;
            return true;
        case '#':
            while (next() != ')') {
            }
            return false;
        case '<':
            if (peek() == '=' || peek() == '!') {
                ++pos_;
                dropped = true;
                return true;
            }
            group_name('>');
            return true;
        case 'P':
            if (next() != '<')
                throw not_taken_t{};
            group_name('>');
            return true;
        case '\'':
            group_name('\'');
            return true;
        default:
            break;
        }
        --pos_;
        for (;;) {
            const std::uint32_t f = next();
            if (f == ')')
                return false;
            if (f == ':')
                return true;
            if (f != 'i' && f != 'm' && f != 's' && f != '-')
                throw not_taken_t{}; // extended mode, conditionals, recursion ...
        }
    }

    void group_name(std::uint32_t close)
    {
        int length = 0;
        for (;;) {
            const std::uint32_t c = next();
            if (c == close && length > 0)
                return;
            if (!(is_ascii_alnum(c) || c == '_'))
                throw not_taken_t{};
            ++length;
        }
    }

    void counted_repeat()
    {
        std::string text = "{";
        int digits = 0;
        while (is_digit(peek())) {
            text += static_cast<char>(next());
            ++digits;
        }
        if (digits == 0 || digits > 5)
            throw not_taken_t{};
        if (peek() == ',') {
            text += static_cast<char>(next());
            int more = 0;
            while (is_digit(peek())) {
                text += static_cast<char>(next());
                ++more;
            }
            if (more > 5)
                throw not_taken_t{};
        }
        if (next() != '}')
            throw not_taken_t{};
        out_ += text + "}";
    }

    // Lazy and possessive forms match no more than the greedy one.
    void quantifier_suffix()
    {
        if (peek() == '?' || peek() == '+')
            ++pos_;
        const std::uint32_t c = peek();
        if (c == '*' || c == '+' || c == '?' || c == '{')
            throw not_taken_t{};
    }

    std::vector<std::uint32_t> in_;
    std::size_t pos_ = 0;
    pattern_alphabet_t alphabet_;
    std::uint32_t top_;
    std::string out_;
    std::vector<std::size_t> atom_starts_; // of the top level
    bool top_alternative_ = false;
    prefilter::field_name_prefix_t field_name_;
};

std::atomic<std::size_t> builds{0};
std::atomic<std::uint64_t> serials{0};

// One scratch space per thread, grown for every database it scans.
struct scratch_t {
    hs_scratch_t* space = nullptr;
    std::uint64_t fits = 0; // the serial of the last database it was grown for
    ~scratch_t()
    {
        if (space)
            hs_free_scratch(space);
    }
};

thread_local scratch_t scratch;

int on_match(unsigned int id, unsigned long long, unsigned long long, unsigned int, void* context)
{
    static_cast<std::vector<std::uint32_t>*>(context)->push_back(id);
    return 0;
}

// Whether Hyperscan parses the expression and it cannot match the empty
// subject (such a pattern matches everywhere: nothing to rule out).
bool takes_expression(const std::string& expression, unsigned flags)
{
    hs_expr_info_t* info = nullptr;
    hs_compile_error_t* error = nullptr;
    if (hs_expression_info(expression.c_str(), flags, &info, &error) != HS_SUCCESS) {
        hs_free_compile_error(error);
        return false;
    }
    const bool takes = info && info->min_width > 0;
    std::free(info);
    return takes;
}

} // namespace

namespace {

std::optional<rewritten_t> rewrite(const std::string& pattern, pattern_alphabet_t alphabet)
{
    std::vector<std::uint32_t> units;
    if (alphabet == pattern_alphabet_t::code_points) {
        if (!decode_utf8(pattern, units))
            return std::nullopt;
    } else {
        for (char c : pattern)
            units.push_back(static_cast<unsigned char>(c));
    }
    try {
        return rewriter_t(std::move(units), alphabet).run();
    } catch (const not_taken_t&) {
        return std::nullopt;
    }
}

} // namespace

std::optional<std::string> prefilter_expression(const std::string& pattern, pattern_alphabet_t alphabet)
{
    auto rewritten = rewrite(pattern, alphabet);
    if (!rewritten)
        return std::nullopt;
    return std::move(rewritten->expression);
}

bool prefilter_hits_t::may_match(int index) const
{
    return all || std::binary_search(ids.begin(), ids.end(), static_cast<std::uint32_t>(index));
}

pattern_prefilter_t::pattern_prefilter_t(std::vector<std::string> patterns, pattern_alphabet_t alphabet,
                                         const std::function<bool(const std::string&)>& exact_compiles)
    : patterns_(std::move(patterns)), screened_(patterns_.size(), false), field_names_(patterns_.size()),
      serial_(++serials)
{
    const unsigned flags = HS_FLAG_PREFILTER | HS_FLAG_SINGLEMATCH | HS_FLAG_DOTALL |
                           (alphabet == pattern_alphabet_t::code_points ? HS_FLAG_UTF8 : 0);
    std::vector<std::string> expressions;
    std::vector<unsigned> ids;
    for (std::size_t i = 0; i < patterns_.size(); ++i) {
        index_.emplace(patterns_[i], static_cast<int>(i));
        if (!exact_compiles(patterns_[i]))
            continue;
        auto rewritten = rewrite(patterns_[i], alphabet);
        if (!rewritten || !takes_expression(rewritten->expression, flags))
            continue;
        expressions.push_back(std::move(rewritten->expression));
        ids.push_back(static_cast<unsigned>(i));
        field_names_[i] = std::move(rewritten->field_name);
    }
    // An expression Hyperscan refuses (too large, matches the empty
    // subject ...) leaves the database and runs exactly; a few attempts.
    for (int attempt = 0; attempt < 64 && !expressions.empty(); ++attempt) {
        std::vector<const char*> texts;
        for (const auto& e : expressions)
            texts.push_back(e.c_str());
        const std::vector<unsigned> all_flags(expressions.size(), flags);
        hs_compile_error_t* error = nullptr;
        hs_database_t* database = nullptr;
        if (hs_compile_multi(texts.data(), all_flags.data(), ids.data(), static_cast<unsigned>(texts.size()),
                             HS_MODE_BLOCK, nullptr, &database, &error) == HS_SUCCESS) {
            database_ = database;
            break;
        }
        const int bad = error ? error->expression : -1;
        hs_free_compile_error(error);
        if (bad < 0 || static_cast<std::size_t>(bad) >= expressions.size())
            break; // the database as a whole: no prefilter
        expressions.erase(expressions.begin() + bad);
        ids.erase(ids.begin() + bad);
    }
    if (database_) {
        for (unsigned id : ids)
            screened_[id] = true;
        screened_count_ = ids.size();
        ++builds;
    }
    for (std::size_t i = 0; i < patterns_.size(); ++i)
        if (!screened_[i])
            field_names_[i].clear();
}

pattern_prefilter_t::~pattern_prefilter_t()
{
    if (database_)
        hs_free_database(database_);
}

int pattern_prefilter_t::index(const std::string& pattern) const
{
    auto it = index_.find(pattern);
    return it == index_.end() ? -1 : it->second;
}

bool pattern_prefilter_t::screened(int index) const
{
    return index >= 0 && static_cast<std::size_t>(index) < screened_.size() && screened_[static_cast<std::size_t>(index)];
}

std::optional<std::string_view> pattern_prefilter_t::field_name(int index) const
{
    if (!screened(index) || field_names_[static_cast<std::size_t>(index)].empty())
        return std::nullopt;
    return field_names_[static_cast<std::size_t>(index)];
}

prefilter_hits_t pattern_prefilter_t::scan(std::string_view subject) const
{
    prefilter_hits_t hits;
    if (!database_ || subject.size() > 0xFFFFFFFFu)
        return hits;
    if (scratch.fits != serial_) {
        if (hs_alloc_scratch(database_, &scratch.space) != HS_SUCCESS)
            return hits;
        scratch.fits = serial_;
    }
    if (hs_scan(database_, subject.data(), static_cast<unsigned>(subject.size()), 0, scratch.space, on_match,
                &hits.ids) != HS_SUCCESS) {
        hits.ids.clear();
        return hits;
    }
    std::sort(hits.ids.begin(), hits.ids.end());
    hits.ids.erase(std::unique(hits.ids.begin(), hits.ids.end()), hits.ids.end());
    hits.all = false;
    return hits;
}

std::size_t prefilter_builds() { return builds; }

} // namespace qd::rules
