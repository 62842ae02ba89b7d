// The delimiter changes of a template, followed the two ways the template
// library follows them: its tokenizer reads the text marker by marker, its
// whitespace stripper line by line. See template_text_check.h.
#include "repack/template_text_check.h"

#include <cstring>

namespace qd::templates {

namespace {

struct delimiters_t {
    std::string_view start = "{{";
    std::string_view end = "}}";
};

// "=XXX YYY=" as the library takes it: '=' at both ends and nowhere else,
// exactly one space. Sets the new markers when it is one.
bool parse_delimiters(std::string_view text, delimiters_t& delimiters)
{
    if (text.size() < 3 || text.front() != '=' || text.back() != '=')
        return false;
    const std::string_view inner = text.substr(1, text.size() - 2);
    const std::size_t space = inner.find(' ');
    if (inner.find('=') != std::string_view::npos || space == std::string_view::npos ||
        inner.find(' ', space + 1) != std::string_view::npos)
        return false;
    delimiters.start = inner.substr(0, space);
    delimiters.end = inner.substr(space + 1);
    return true;
}

const char* const empty_marker = "a delimiter change leaves a marker empty";
const char* const cut_short = "a delimiter change is cut short at the end";

// The tokenizer: text up to the start marker (the last of a run of them),
// then a marker up to the end marker; a marker opening with '=' ends at the
// next '=' followed by the end marker.
std::string tokenizer_refusal(std::string_view text)
{
    delimiters_t delimiters;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t start = text.find(delimiters.start, at);
        if (start == std::string_view::npos)
            return {};
        while (start + 1 + delimiters.start.size() <= text.size() &&
               text.compare(start + 1, delimiters.start.size(), delimiters.start) == 0)
            ++start;
        const std::size_t name = start + delimiters.start.size();
        if (name >= text.size())
            return {};
        if (text[name] == '=') {
            const std::size_t equals = text.find('=', name + 1);
            if (equals != std::string_view::npos) {
                if (equals + 1 + delimiters.end.size() > text.size())
                    return cut_short;
                if (text.compare(equals + 1, delimiters.end.size(), delimiters.end) == 0) {
                    // Past the marker as it was written; an invalid change
                    // is the library's own syntax error.
                    at = equals + 1 + delimiters.end.size();
                    if (parse_delimiters(text.substr(name, equals + 1 - name), delimiters) &&
                        (delimiters.start.empty() || delimiters.end.empty()))
                        return empty_marker;
                    continue;
                }
            }
        }
        const std::size_t from = text[name] != '\0' && std::strchr("#/!>%", text[name]) ? name + 1 : name;
        const std::size_t end = text.find(delimiters.end, from);
        if (end == std::string_view::npos)
            return {};
        at = end + delimiters.end.size();
    }
    return {};
}

// The stripper: on each line, every start marker up to the next end marker
// is tried as a delimiter change, with the markers as changed so far.
std::string stripper_refusal(std::string_view text)
{
    delimiters_t delimiters;
    std::size_t line = 0;
    while (line < text.size()) {
        const std::size_t newline = text.find('\n', line);
        const std::size_t line_end = newline == std::string_view::npos ? text.size() : newline + 1;
        std::size_t at = line;
        for (;;) {
            const std::size_t start = text.substr(0, line_end).find(delimiters.start, at);
            if (start == std::string_view::npos)
                break;
            const std::size_t inner = start + delimiters.start.size();
            const std::size_t end = text.substr(0, line_end).find(delimiters.end, inner);
            if (end == std::string_view::npos)
                break;
            at = end + delimiters.end.size();
            if (parse_delimiters(text.substr(inner, end - inner), delimiters) &&
                (delimiters.start.empty() || delimiters.end.empty()))
                return empty_marker;
        }
        line = line_end;
    }
    return {};
}

} // namespace

std::string template_text_refusal(std::string_view text)
{
    std::string refusal = tokenizer_refusal(text);
    if (refusal.empty())
        refusal = stripper_refusal(text);
    return refusal;
}

} // namespace qd::templates
