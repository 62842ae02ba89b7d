// Rule reduction: one ordered walk over a rule set that edits it, through a
// delegate, until the first remaining rule is the verdict.
//
// A condition holds when its raw result differs from its `negative` flag;
// a rule with a failing condition is deleted, held conditions are deleted
// from their rule, conditions that cannot be evaluated stay (the rule is
// undecided). A fully matched rule at the head has its action applied; a
// final action cuts the list behind its rule and ends the walk; a non-final
// rule that was applied leaves the list. Evaluations may complete later:
// the walk suspends inside `evaluate_condition` and resumes from the
// continuation. The walk is a loop, so any number of synchronous results
// does not grow the stack.
#pragma once

#include <functional>

namespace qz {
class RuleAction;
}

namespace qd::rules {

class reductor_t {
public:
    class delegate_t {
    public:
        virtual ~delegate_t() = default;
        virtual bool has_rule(int rule) = 0;
        virtual bool has_condition(int rule, int condition) = 0;
        virtual void remove_rule(int rule) = 0;
        virtual void truncate_rules(int from) = 0;
        virtual void remove_condition(int rule, int condition) = 0;
        virtual bool is_terminal_action(int rule) = 0;
        virtual bool apply_head_action() = 0;
        virtual bool is_applicable(int rule, int condition) = 0;
        // Calls `continuation` exactly once with the raw result, now or
        // later, unless the processing ends first.
        virtual void evaluate_condition(int rule, int condition, std::function<void(bool)> continuation) = 0;
        virtual bool is_negative(int rule, int condition) = 0;
        virtual void finish() = 0;
    };

    explicit reductor_t(delegate_t& delegate) : delegate_(&delegate) {}
    reductor_t(const reductor_t&) = delete;
    reductor_t& operator=(const reductor_t&) = delete;

    void start();

    int rule_index() const noexcept { return rule_; }
    int condition_index() const noexcept { return condition_; }

private:
    enum class step_t { next_rule, next_condition, suspended, done };

    // Runs steps until the walk suspends or ends.
    void run(step_t step);
    step_t process_rule();
    step_t process_condition();
    step_t on_result(bool result);
    step_t rule_continuation();

    delegate_t* delegate_;
    int rule_ = -1;
    int condition_ = -1;
    // Set while `evaluate_condition` is on the stack, so that a synchronous
    // result hands its step back to the running loop instead of recursing.
    bool in_evaluation_ = false;
    bool have_sync_result_ = false;
    bool sync_result_ = false;
};

// The action table. Final actions end the reduction.
bool is_final_action(const qz::RuleAction& action);
// Actions that mean something for mail; the others are logged and treated
// as non-final.
bool has_mail_use(const qz::RuleAction& action);

} // namespace qd::rules
