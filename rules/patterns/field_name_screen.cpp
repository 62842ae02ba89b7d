// The field-name screen; see field_name_screen.h.
#include "rules/patterns/field_name_screen.h"

#include <algorithm>

namespace qd::rules {

namespace {

// Most names differ in length: they compare without reading their bytes.
bool shorter_or_before(std::string_view a, std::string_view b)
{
    // Length decides first, so "to" sorts before "from"; bytes decide only between equal lengths.
    return a.size() != b.size() ? a.size() < b.size() : a < b;
}

} // namespace

// Only views are kept: the characters behind them must outlive this object.
field_names_t::field_names_t(const std::string_view* begin, const std::string_view* end) : names_(begin, end)
{
    std::sort(names_.begin(), names_.end(), shorter_or_before);
    // Duplicates are adjacent only after the sort. Without them, the same names in any input order
    // compare equal.
    names_.erase(std::unique(names_.begin(), names_.end()), names_.end());
}

bool field_names_t::contains(std::string_view name) const
{
    // Must use the order the constructor sorted by; case counts, so "To" does not find "to".
    return std::binary_search(names_.begin(), names_.end(), name, shorter_or_before);
}

} // namespace qd::rules

namespace qd::rules::prefilter {

void field_name_prefix_t::next(std::uint32_t c)
{
    switch (state_) {
    case state_t::start:
        state_ = c == '^' ? state_t::caret : state_t::none;
        return;
    case state_t::caret:
    case state_t::name:
        if (is_name_character(c)) {
            name_ += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
            state_ = state_t::name;
        } else {
            // "^:" has no name, and "^to?:" is given up at the "?".
            state_ = c == ':' && state_ == state_t::name ? state_t::colon : state_t::none;
        }
        return;
    case state_t::colon:
        // In "^to:*x" the colon may be absent. A pattern ending at its colon stays in this state,
        // which name() accepts.
        state_ = c == '*' || c == '+' || c == '?' || c == '{' ? state_t::none : state_t::done;
        return;
    case state_t::done:
    case state_t::none:
        return;
    }
}

std::string field_name_prefix_t::name(bool top_alternative) const
{
    // "^to:|x" can match other fields through its second branch.
    if (top_alternative || (state_ != state_t::colon && state_ != state_t::done))
        return {};
    return name_;
}

bool field_name_prefix_t::is_name_character(std::uint32_t c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

} // namespace qd::rules::prefilter
