// Rule reduction walk; see reductor.h.
#include "rules/reductor.h"

#include "rules.pb.h"

namespace qd::rules {

void reductor_t::start()
{
    rule_ = 0;
    run(step_t::next_rule);
}

// The walk's position lives in `rule_` and `condition_`, so a late answer can call this again
// after the first call has returned, and it goes on from the same condition. The continuation
// holds a bare `this`, so the reductor must outlive it.
void reductor_t::run(step_t step)
{
    while (step == step_t::next_rule || step == step_t::next_condition) {
        step = step == step_t::next_rule ? process_rule() : process_condition();
    }
}

reductor_t::step_t reductor_t::process_rule()
{
    if (!delegate_->has_rule(rule_)) {
        delegate_->finish();
        return step_t::done;
    }
    condition_ = 0;
    return step_t::next_condition;
}

reductor_t::step_t reductor_t::process_condition()
{
    while (delegate_->has_condition(rule_, condition_)) {
        if (delegate_->is_applicable(rule_, condition_)) {
            have_sync_result_ = false;
            in_evaluation_ = true;
            delegate_->evaluate_condition(rule_, condition_, [this](bool result) {
                if (in_evaluation_) {
                    // Synchronous answer: the loop below takes it.
                    have_sync_result_ = true;
                    sync_result_ = result;
                    return;
                }
                // Asynchronous answer: resume the walk from here.
                run(on_result(result));
            });
            in_evaluation_ = false;
            // No answer yet: the loop ends with both indexes still on this condition.
            // `in_evaluation_` is already false, so the later answer goes to `run`.
            if (!have_sync_result_)
                return step_t::suspended;
            have_sync_result_ = false;
            return on_result(sync_result_);
        }
        ++condition_;
    }
    return rule_continuation();
}

// A condition fails when flag and result are equal: negative with true, or plain with false.
// Neither index moves here, as the removal slides the next rule or condition into the current
// place.
reductor_t::step_t reductor_t::on_result(bool result)
{
    if (delegate_->is_negative(rule_, condition_) == result) {
        delegate_->remove_rule(rule_);
        return step_t::next_rule;
    }
    delegate_->remove_condition(rule_, condition_);
    return step_t::next_condition;
}

reductor_t::step_t reductor_t::rule_continuation()
{
    // `condition_` only moves past conditions that stay, so above zero means the rule is
    // undecided. For conditions held, inapplicable, held it ends at 1.
    if (condition_ > 0) {
        ++rule_;
        return step_t::next_rule;
    }
    // At index 0 no undecided or unapplied rule stands ahead. Behind such a rule the action is not
    // applied, but a final one still ends the walk.
    const bool applied = rule_ == 0 ? delegate_->apply_head_action() : false;
    if (delegate_->is_terminal_action(rule_)) {
        if (delegate_->has_rule(rule_ + 1))
            delegate_->truncate_rules(rule_ + 1);
        delegate_->finish();
        return step_t::done;
    }
    if (applied)
        delegate_->remove_rule(rule_);
    else
        ++rule_;
    return step_t::next_rule;
}

bool is_final_action(const qz::RuleAction& action)
{
    switch (action.action_case()) {
    case qz::RuleAction::kBlockAsMatch:
    case qz::RuleAction::kBlockAsBlacklist:
    case qz::RuleAction::kReject:
    case qz::RuleAction::kDiscard:
    case qz::RuleAction::kTempfail:
    case qz::RuleAction::kPass:
        return true;
    default:
        return false;
    }
}

bool has_mail_use(const qz::RuleAction& action)
{
    switch (action.action_case()) {
    case qz::RuleAction::kSetUnwrapSsl:
    case qz::RuleAction::kSetHttpTemplatesDir:
    case qz::RuleAction::kAsk:
    case qz::RuleAction::ACTION_NOT_SET:
        return false;
    default:
        return true;
    }
}

} // namespace qd::rules
