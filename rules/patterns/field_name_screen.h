// The field-name screen of header conditions: a text pattern anchored on
// "^" NAME ":" matches a plain header field's subject at its start only if
// the field has that name. The prefilter's rewrite reads the name off each
// pattern (`field_name_prefix_t`); when every pattern of a header condition
// has one, the condition holds their names (`field_names_t`) and the plain
// fields of other names are never decoded for it.
#pragma once

#include <boost/container/small_vector.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qd::rules {

// The field names a header condition's patterns are anchored on (see
// pattern_prefilter_t::field_name).
class field_names_t {
public:
    // Most conditions name one or two fields: those are held in place.
    using names_t = boost::container::small_vector<std::string_view, 2>;

    field_names_t(const std::string_view* begin, const std::string_view* end);
    bool contains(std::string_view name) const;
    bool operator==(const field_names_t& other) const { return names_ == other.names_; }

private:
    names_t names_; // distinct, by length and then bytes
};

} // namespace qd::rules

namespace qd::rules::prefilter {

// The field name a text pattern is anchored on, followed through the
// rewriter's top-level loop one pattern character at a time: "^", then
// name characters, then a ":" that no quantifier follows. Such a pattern
// can match at the start of a subject only if the subject begins with the
// name (in any case) and ":". Anything else at the front, a construct the
// loop does not see as one plain character (escapes, groups, classes) or a
// top-level alternative anywhere gives no name.
class field_name_prefix_t {
public:
    void next(std::uint32_t c);

    // The lower-case name once the whole pattern went through `next`;
    // empty when there is none.
    std::string name(bool top_alternative) const;

private:
    enum class state_t { start, caret, name, colon, done, none };

    static bool is_name_character(std::uint32_t c);

    state_t state_ = state_t::start;
    std::string name_;
};

} // namespace qd::rules::prefilter
