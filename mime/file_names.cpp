/*
 * Derives the names an attachment may be saved under and finds the names of uuencoded blocks in
 * plain text. The saved names come from one stripping loop, run without and then with trailing
 * dots, and only forms not yet listed are added. The uuencode search is separate: it looks at each
 * line alone and needs neither a body nor an "end" line.
 */
#include "mime/file_names.h"
#include <algorithm>
#include <array>

namespace qd::mime {

namespace {

// The characters Python's str.isspace holds, UTF-8 encoded.
constexpr std::array<std::string_view, 29> blanks = {
    "\t",           "\n",           "\v",           "\f",           "\r",
    "\x1c",         "\x1d",         "\x1e",         "\x1f",         " ",
    "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81",
    "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86",
    "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8",
    "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80",
};

// Returns the length in bytes, so a multi-byte blank is removed whole; 0 means no blank and ends
// the caller's loop.
std::size_t blank_at_start(std::string_view s)
{
    for (std::string_view b : blanks)
        if (s.substr(0, b.size()) == b)
            return b.size();
    return 0;
}

std::size_t blank_at_end(std::string_view s)
{
    // The size test must come first: with a blank longer than `s` the subtraction would wrap and
    // `substr` would throw.
    for (std::string_view b : blanks)
        if (s.size() >= b.size() && s.substr(s.size() - b.size()) == b)
            return b.size();
    return 0;
}

std::string_view stripped(std::string_view s, bool dots)
{
    while (std::size_t n = blank_at_start(s))
        s.remove_prefix(n);
    // Blanks and dots are taken in turn until neither is left, because removing one can expose the
    // other: "a. ." loses the dot, the blank and the dot. Dots at the front stay.
    for (;;) {
        if (std::size_t n = blank_at_end(s))
            s.remove_suffix(n);
        else if (dots && !s.empty() && s.back() == '.')
            s.remove_suffix(1);
        else
            return s;
    }
}

bool is_octal(char c) { return c >= '0' && c <= '7'; }

} // namespace

std::string without_blanks_around(std::string_view name) { return std::string(stripped(name, false)); }

std::vector<std::string> saved_names(std::string_view name)
{
    std::vector<std::string> out{std::string(name)};
    for (bool dots : {false, true}) {
        const std::string form(stripped(name, dots));
        if (std::find(out.begin(), out.end(), form) == out.end())
            out.push_back(form);
    }
    return out;
}

std::vector<std::string> uuencoded_names(std::string_view text)
{
    std::vector<std::string> names;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(at, end - at);
        // With no final line feed this moves past the end of the text, which ends the loop.
        at = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.substr(0, 6) != "begin ")
            continue;
        line.remove_prefix(6);
        std::size_t digits = 0;
        while (digits < line.size() && is_octal(line[digits]))
            ++digits;
        // The digit run must be three or four long and end at a blank. "694" stops at the 9 after
        // one digit, and a second blank after "begin" gives no digits at all; both lines are
        // passed over.
        if ((digits != 3 && digits != 4) || digits >= line.size() || line[digits] != ' ')
            continue;
        line.remove_prefix(digits + 1);
        if (!line.empty())
            names.emplace_back(line);
    }
    return names;
}

} // namespace qd::mime
