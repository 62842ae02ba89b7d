// The condition kinds whose items are patterns, in one table
// (pattern_kinds.cpp): for each kind its field name in the rule set, the
// syntax of its patterns and its list. The rule set's prefilters and the
// configuration's pattern checks both read it, so a new kind of patterns
// is one row here (and its evaluator in rules/processing_kinds.cpp).
#pragma once

#include "rules.pb.h"

#include <span>

namespace qd::rules {

// Text patterns match the code points of decoded text (header fields,
// bodies, part headers, attachment names); address patterns the bytes of
// the envelope's addresses.
enum class pattern_syntax_t { text, address };

struct pattern_kind_t {
    qz::RuleCondition::ConditionCase kind;
    // The field's name in the rule set, as the configuration's warnings
    // name it.
    const char* name;
    pattern_syntax_t syntax;
    const qz::StringList& (*patterns)(const qz::RuleCondition& condition);
};

// The rows, one per kind of patterns.
std::span<const pattern_kind_t> pattern_kinds();
// The row of `kind`; null when its conditions hold no patterns.
const pattern_kind_t* find_pattern_kind(qz::RuleCondition::ConditionCase kind);

} // namespace qd::rules
