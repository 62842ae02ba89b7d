// Outcome of a reduced rule set; see rule_outcome.h.
#include "rules/rule_outcome.h"

#include "rules/task.h"

#include <utility>

namespace qd::rules {

namespace {

std::optional<float> first_spam_score(const message_rule_set_t& rules)
{
    // Presence counts, not the value: a score set to 0 is returned as 0, and only a set without a
    // score gives nullopt.
    for (const auto& variable : rules.variable())
        if (variable.has_total_spam_score())
            return variable.total_spam_score();
    return std::nullopt;
}

} // namespace

rule_outcome_t read_outcome(const message_rule_set_t& rules)
{
    rule_outcome_t outcome;
    // Read before the early returns below, so the score is reported for an empty rule set and for
    // an undecided head rule too.
    outcome.total_spam_score = first_spam_score(rules);
    if (rules.rule_size() == 0) {
        outcome.decided = true;
        return outcome;
    }
    const rule_view_t head = rules.rule(0);
    // Returning here leaves `head_action` at ACTION_NOT_SET and `action` null, so a caller can't
    // mistake an action still waiting on conditions for one that applies.
    if (head.condition_size() > 0)
        return outcome;
    const qz::RuleAction& action = head.action();
    outcome.head_action = action.action_case();
    // The action is part of the shared rule set, which the pointer keeps.
    outcome.action = std::shared_ptr<const qz::RuleAction>(rules.shared_source(), &action);
    switch (action.action_case()) {
    case qz::RuleAction::kBlockAsMatch:
    case qz::RuleAction::kBlockAsBlacklist:
    case qz::RuleAction::kDiscard:
        outcome.decided = outcome.spam = true;
        break;
    case qz::RuleAction::kReject:
        outcome.decided = outcome.spam = true;
        if (action.reject().has_description())
            outcome.description = action.reject().description();
        break;
    case qz::RuleAction::kTempfail:
        outcome.decided = outcome.spam = true;
        if (action.tempfail().has_description())
            outcome.description = action.tempfail().description();
        break;
    case qz::RuleAction::kPass:
        outcome.decided = true;
        break;
    // Both flags stay false, but `head_action` and `action` are already filled in, so the caller
    // can still see which action was left.
    default:
        break;
    }
    return outcome;
}

processing_result_t read_result(const processing_task_data_t& task, const std::exception_ptr& error,
                                qd::MimeScanReport report)
{
    // Stands in for a task without a rule set. It is never changed, so calls can share it, and it
    // reads as decided and not spam.
    static const message_rule_set_t no_rules;
    processing_result_t result;
    result.verdict = read_outcome(task.rule_set ? *task.rule_set : no_rules);
    result.error = error;
    result.report = std::move(report);
    return result;
}

} // namespace qd::rules
