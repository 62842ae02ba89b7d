// The prefilter's rewrite: literals, classes, escapes and bracket
// expressions, each as the set of units the exact engine may take for it;
// see pattern_rewriter.h.
#include "rules/patterns/pattern_rewriter.h"

#include "mime/codec.h"

#include <algorithm>
#include <cstdio>

namespace qd::rules::prefilter {

namespace {

// The value of a hexadecimal digit code point, or -1.
int hex_value(std::uint32_t c) { return c < 0x80 ? mime::codec::hex_digit_value(static_cast<unsigned char>(c)) : -1; }

} // namespace

// Writes each unit in hex, so pattern metacharacters lose their meaning in the output: a literal
// dot becomes `\x2E` for bytes and `\x{2E}` for code points.
void rewriter_t::unit(std::string& out, std::uint32_t c) const
{
    char buffer[16];
    if (bytes())
        std::snprintf(buffer, sizeof buffer, "\\x%02X", static_cast<unsigned>(c));
    else
        std::snprintf(buffer, sizeof buffer, "\\x{%X}", static_cast<unsigned>(c));
    out += buffer;
}

void rewriter_t::literal(std::uint32_t c)
{
    std::vector<std::uint32_t> set;
    closure(c, set);
    emit_class(set, false, false);
}

// Sorts and deduplicates the caller's set in place, so callers may add members in any order and
// more than once. A lone member is written bare; otherwise a bracket is built, and `wide` adds
// everything from 0x80 to `top_`.
void rewriter_t::emit_class(std::vector<std::uint32_t>& set, bool wide, bool negated)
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

// `value` is written just for the `unit` kind; for other kinds it keeps what the caller had.
// Inside a bracket the zero-width escapes are refused.
rewriter_t::escape_kind_t rewriter_t::read_escape(std::uint32_t& value, bool in_class)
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
        // The property's name is skipped unchecked, and the escape widens to any unit.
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
    // What passes this check is ASCII punctuation, space or non-ASCII, which stands for itself:
    // `\.` yields a dot.
    if (c < 0x80 && (is_ascii_alnum(c) || c < 0x20 || c == 0x7F))
        throw not_taken_t{}; // back-references, \Q, \c, \e, \h, \v, \X ... handled apart or not at all
    value = c;
    return escape_kind_t::unit;
}

// Takes either exactly two digits or a braced form of one to eight. `\x41` gives 4 * 16 + 1 = 65.
std::uint32_t rewriter_t::hex_escape()
{
    std::uint32_t value = 0;
    if (peek() == '{') {
        ++pos_;
        int digits = 0;
        while (peek() != '}') {
            const std::uint32_t h = next();
            // Eight digits fill 32 bits exactly, so `value` cannot overflow before the range check
            // below.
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

void rewriter_t::property_name()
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

// The space set is deliberately broad, taking every control up to 0x20 and 0x7F. That suits a
// positive class, but bracket() must not use it under negation, where extra members would narrow
// the match.
void rewriter_t::add_ascii_class(escape_kind_t kind, std::vector<std::uint32_t>& set)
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

bool rewriter_t::escape()
{
    // Quoted text is written literal by literal, so a quantifier after `\E` binds to the last one:
    // in `\Qab\E+` the plus repeats b. Without `\E` the quote runs to the end of the pattern.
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
        // An empty quote leaves nothing for a quantifier to apply to, so it is refused.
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
        // Non-ASCII units are all let in, since which of them count as digits, word characters or
        // spaces is not worked out here.
        emit_class(set, true, false);
        return true;
    case escape_kind_t::not_digit:
    case escape_kind_t::not_word:
        add_ascii_class(kind == escape_kind_t::not_digit ? escape_kind_t::digit : escape_kind_t::word, set);
        // Excludes just the ASCII members, so every non-ASCII unit still matches.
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

// Collects members in `set` and notes in `any` when the class cannot be listed. Parsing goes on
// after `any` is set, because the rest of the bracket must still be consumed and may still be
// refused.
void rewriter_t::bracket()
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
        // A `]` in first place is a member, also after `^`: `[]a]` holds `]` and a.
        if (c == ']' && !first)
            break;
        first = false;
        if (c == '[' && (peek() == ':' || peek() == '=' || peek() == '.')) {
            if (peek() != ':')
                throw not_taken_t{};
            // A named class: anything, for a superset.
            pos_ += 1;
            // Stops on the colon of `:]`; the step after the loop skips that `]`, so it does not
            // close the outer bracket.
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
                    // Under negation a shorter list is the wider match, so just four sure spaces
                    // are ruled out and controls such as 0x01 still match.
                    if (negated && kind == escape_kind_t::space) {
                        for (std::uint32_t s : {' ', '\t', '\n', '\r'})
                            set.push_back(s);
                    } else {
                        add_ascii_class(kind, set);
                        wide = true;
                    }
                } else {
                    // `\D`, `\W`, `\S` and properties arrive here.
                    any = true;
                }
            }
        }
        if (!single)
            continue;
        // A hyphen right before `]` is a plain member, so `[a-]` holds a and the hyphen.
        if (peek() == '-' && peek(1) != ']' && peek(1) != 0xFFFFFFFFu) {
            pos_ += 1;
            std::uint32_t hi = next();
            // The bracket could begin a named class, so it is not taken as the end of a range.
            if (hi == '[')
                throw not_taken_t{};
            if (hi == '\\' && read_escape(hi, true) != escape_kind_t::unit)
                throw not_taken_t{};
            range(c, hi, negated, set, any);
        } else {
            closure(c, set);
        }
    }
    // Comes before the negated case because the complement of an unlisted class is just as
    // unknown; both widen to `.`.
    if (any) {
        out_ += '.';
        return;
    }
    if (negated) {
        // Negated with \d, \w or wide members: rule out only ASCII.
        if (wide)
            set.erase(std::remove_if(set.begin(), set.end(), [](std::uint32_t c) { return c >= 0x80; }), set.end());
        emit_class(set, false, true);
        return;
    }
    emit_class(set, wide, false);
}

// Adds a range's members to `set`, or sets `any` when listing them is not attempted. Under
// negation `[^0-9]` is listed, while `[^A-z]` spans several runs and widens to any unit.
void rewriter_t::range(std::uint32_t lo, std::uint32_t hi, bool negated, std::vector<std::uint32_t>& set,
                       bool& any) const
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
    // Past this check a range has at most 128 code points or 256 bytes, which keeps the lists
    // below small.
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
    // When folding puts the ends in reverse order this loop adds nothing, and the members as
    // written remain. Overlap between the two passes is harmless, as emit_class() removes
    // duplicates.
    for (std::uint32_t c = flo; c <= fhi && c <= top_; ++c)
        members.push_back(c);
    for (std::uint32_t c : members)
        closure(c, set);
}

} // namespace qd::rules::prefilter
