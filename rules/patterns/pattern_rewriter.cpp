// The prefilter's rewrite: the top level of a pattern, its groups and
// repeats; see pattern_rewriter.h.
#include "rules/patterns/pattern_rewriter.h"

#include "rules/patterns/pattern_prefilter.h"

#include <algorithm>

namespace qd::rules::prefilter {

namespace {

// Turns a pattern into units, walks them once and builds the expression in `out_`, returning
// nothing when a construct is refused. rewrite() decodes the text and hands it to a rewriter_t;
// run() drives expression(), which feeds step() one unit at a time while the construct handlers
// read further through the shared `pos_`. `atom_`, `varying_atom_` and `groups_` decide what a
// following quantifier may do, and `cuts_` and `atom_starts_` hold output offsets that
// longest_run() uses at the end. A refusal throws not_taken_t, which rewrite() turns into nullopt.
// A rewriter_t serves one run, since its state is not reset.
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
        // Leads 0xC0 and 0xC1 are refused because they could only encode values below 0x80. For
        // 0xC3 0xA9 the lead leaves 3 and the tail 0x29, giving 3 * 64 + 41 = 233.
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
        // Refuses overlong forms and surrogates: 0xE0 0x80 0x80 gives 0, below 0x800, and 0xED
        // 0xA0 0x80 gives 0xD800.
        if ((more == 2 && cp < 0x800) || (more == 3 && (cp < 0x10000 || cp > max_code_point)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        out.push_back(cp);
    }
    return true;
}

} // namespace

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

rewritten_t rewriter_t::run()
{
    rewritten_t done;
    // Must come first: it feeds `field_name_` and settles `top_alternative_`, both read below.
    done.expression = expression();
    if (!bytes())
        done.field_name = field_name_.name(top_alternative_);
    return done;
}

std::string rewriter_t::expression()
{
    while (pos_ < in_.size())
        step(in_[pos_++]);
    if (!groups_.empty())
        throw not_taken_t{};
    // With a top-level alternative no single run will do: for `abc.*def|x`, keeping just `abc`
    // would miss the subject `x`.
    if (top_alternative_ || cuts_.empty())
        return out_;
    return longest_run(cuts_);
}

void rewriter_t::step(std::uint32_t c)
{
    field_name_.next(c);
    // The flag lasts for one unit, so in `(a|b)c+` the plus applies to the c and is accepted.
    const bool after_group = varying_atom_;
    varying_atom_ = false;
    note_atom_start(c);
    switch (c) {
    case '\\':
        atom_ = escape();
        break;
    case '.':
        out_ += '.';
        atom_ = true;
        break;
    // Anchors write nothing, which can only widen the match.
    case '^':
    case '$':
        atom_ = false;
        break;
    case '[':
        bracket();
        atom_ = true;
        break;
    case '(':
        open_group();
        break;
    case ')':
        close_group();
        break;
    case '|':
        alternative();
        break;
    case '*':
    case '+':
    case '?':
        repeat(c, after_group);
        break;
    case '{':
        counted(after_group);
        break;
    default:
        literal(c);
        atom_ = true;
        break;
    }
}

void rewriter_t::note_atom_start(std::uint32_t c)
{
    // A quantifier belongs to the atom before it, whose start must survive for cut_if_unbounded().
    if (!groups_.empty() || c == '*' || c == '+' || c == '?' || c == '{')
        return;
    atom_start_ = out_.size();
    if (c != '(' && c != ')' && c != '|' && c != '^' && c != '$')
        atom_starts_.push_back(atom_start_);
}

void rewriter_t::open_group()
{
    bool dropped = false;
    bool opens = true;
    if (peek() == '?') {
        ++pos_;
        opens = group_kind(dropped);
    }
    if (opens) {
        groups_.push_back({dropped, out_.size()});
        out_ += "(?:";
    }
    atom_ = false;
}

void rewriter_t::close_group()
{
    if (groups_.empty())
        throw not_taken_t{};
    const group_t group = groups_.back();
    groups_.pop_back();
    if (groups_.empty())
        atom_start_ = group.mark;
    if (group.dropped) {
        // Removing a look-around lifts a condition, so the match can only widen. No offset in
        // `atom_starts_` or `cuts_` lies past the mark, because neither list grows inside a group.
        out_.resize(group.mark);
        atom_ = false;
        return;
    }
    out_ += ')';
    atom_ = true;
    if (group.varies) {
        varying_atom_ = true;
        // The group is already popped, so this marks the enclosing one: in `((a+)b)*` the outer
        // group varies too and the star is refused.
        mark_varies();
    }
}

void rewriter_t::alternative()
{
    out_ += '|';
    atom_ = false;
    mark_varies();
    top_alternative_ = top_alternative_ || groups_.empty();
}

void rewriter_t::repeat(std::uint32_t c, bool after_group)
{
    // `?` is accepted on a varying group because it does not loop: `(a+)?` is kept, `(a+)+` is
    // refused.
    if (!atom_ || (after_group && c != '?'))
        throw not_taken_t{};
    out_ += static_cast<char>(c);
    quantifier_suffix();
    atom_ = false;
    mark_varies();
    if (c != '?')
        cut_if_unbounded();
}

void rewriter_t::counted(bool after_group)
{
    if (!atom_ || after_group)
        throw not_taken_t{};
    counted_repeat();
    quantifier_suffix();
    atom_ = false;
    mark_varies();
    // The suffix was consumed without being written, so the output still ends in the braces:
    // `{3,}` can be a cut, `{3,5}` cannot.
    if (out_.size() >= 2 && out_.compare(out_.size() - 2, 2, ",}") == 0)
        cut_if_unbounded();
}

void rewriter_t::mark_varies()
{
    if (!groups_.empty())
        groups_.back().varies = true;
}

void rewriter_t::cut_if_unbounded()
{
    // Literals are written as hex escapes, so a leading `.` here is the wildcard. `\S+` qualifies
    // as well, since escape() writes `\S` as `.`.
    if (groups_.empty() && out_.compare(atom_start_, 1, ".") == 0 && atom_start_ + 1 < out_.size() &&
        out_[atom_start_ + 1] != '?')
        cuts_.emplace_back(atom_start_, out_.size());
}

std::string rewriter_t::longest_run(const std::vector<std::pair<std::size_t, std::size_t>>& cuts) const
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
    // Skips the first run and takes the largest later one of at least three atoms, the earlier on
    // a tie. For `abc.*defg.*hij` the counts are 3, 4 and 3, so `defg` wins.
    for (std::size_t i = 1; i < runs.size(); ++i)
        if (atoms(runs[i]) >= std::max(best_atoms + 1, telling_atoms)) {
            best = runs[i];
            best_atoms = atoms(runs[i]);
        }
    // No later run was large enough, so all compete: `subject.*ab` has 7 and 2 atoms and keeps
    // `subject`. For a bare `.*` both runs are empty and the whole output is returned.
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

// Throwing at the end of input bounds the callers' scanning loops, so an unclosed comment or name
// ends in a refusal.
std::uint32_t rewriter_t::next()
{
    if (pos_ >= in_.size())
        throw not_taken_t{};
    return in_[pos_++];
}

bool rewriter_t::group_kind(bool& dropped)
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
    // Puts the unit back so the loop reads it as the first flag. `(?i)` then ends at `)` without a
    // group, while `(?i:ab)` opens one.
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

void rewriter_t::group_name(std::uint32_t close)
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

void rewriter_t::counted_repeat()
{
    std::string text = "{";
    int digits = 0;
    while (is_digit(peek())) {
        text += static_cast<char>(next());
        ++digits;
    }
    // `{,5}` and `{x}` are refused, not taken as literal text.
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

void rewriter_t::quantifier_suffix()
{
    if (peek() == '?' || peek() == '+')
        ++pos_;
    const std::uint32_t c = peek();
    if (c == '*' || c == '+' || c == '?' || c == '{')
        throw not_taken_t{};
}

} // namespace qd::rules::prefilter

namespace qd::rules {

std::optional<std::string> prefilter_expression(const std::string& pattern, pattern_alphabet_t alphabet)
{
    auto rewritten = prefilter::rewrite(pattern, alphabet);
    if (!rewritten)
        return std::nullopt;
    return std::move(rewritten->expression);
}

} // namespace qd::rules
