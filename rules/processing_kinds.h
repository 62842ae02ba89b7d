// The condition kinds this daemon evaluates, in one table
// (processing_kinds.cpp): for each kind what of the task its conditions
// read, and its evaluator. The processing's dispatch, which kinds are
// implemented and the rules guide's list of kinds all follow from it.
// Every other kind of the schema is not implemented: a condition of it
// stays in its rule, which stays undecided.
#pragma once

#include "rules/conditions/evaluation.h"
#include "rules/conditions/matches.h"

#include "rules.pb.h"

#include <span>

namespace qd::rules {

class processing_t;

// What a condition reads of the task besides the rule set: without it the
// condition does not apply.
enum class condition_input_t { message, mail_from, rcpt_to, client_address };

struct condition_kind_t {
    using evaluator_t = evaluation_result_t (*)(processing_t& processing, const qz::RuleCondition& condition,
                                                message_matches_t& element);

    qz::RuleCondition::ConditionCase kind;
    condition_input_t input;
    // Answers at once or hands back the task that answers; see evaluation.h.
    evaluator_t evaluate;
};

// The rows, one per implemented kind.
std::span<const condition_kind_t> condition_kinds();
// The row of `kind`; null when this daemon does not evaluate it.
const condition_kind_t* find_condition_kind(qz::RuleCondition::ConditionCase kind);
inline bool is_implemented(qz::RuleCondition::ConditionCase kind) { return find_condition_kind(kind) != nullptr; }

} // namespace qd::rules
