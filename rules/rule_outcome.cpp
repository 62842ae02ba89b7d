// Outcome of a reduced rule set; see rule_outcome.h.
#include "rules/rule_outcome.h"

namespace qd::rules {

namespace {

std::optional<float> first_spam_score(const message_rule_set_t& rules)
{
    for (const auto& variable : rules.variable())
        if (variable.has_total_spam_score())
            return variable.total_spam_score();
    return std::nullopt;
}

} // namespace

rule_outcome_t read_outcome(const message_rule_set_t& rules)
{
    rule_outcome_t outcome;
    outcome.total_spam_score = first_spam_score(rules);
    if (rules.rule_size() == 0) {
        outcome.decided = true;
        return outcome;
    }
    const rule_view_t head = rules.rule(0);
    if (head.condition_size() > 0)
        return outcome;
    const qz::RuleAction& action = head.action();
    outcome.head_action = action.action_case();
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
    default:
        break;
    }
    return outcome;
}

} // namespace qd::rules
