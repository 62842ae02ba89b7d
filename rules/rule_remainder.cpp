// The remaining rules and conditions of one reduction; see rule_remainder.h.
#include "rules/rule_remainder.h"

#include "rules.pb.h"

namespace qd::rules {

// Rules are read through the reference later on, so the rule set must outlive this object. At the
// start every rule remains and no condition is deleted.
rule_remainder_t::rule_remainder_t(const qz::RuleSet& rules)
    : source_(rules), rules_(static_cast<std::size_t>(rules.rule_size())),
      conditions_(static_cast<std::size_t>(rules.rule_size()))
{
}

bool rule_remainder_t::repacks()
{
    if (!repacking_rules_) {
        std::size_t count = 0;
        rules_.for_each([&](int rule) { count += is_repacking(rule) ? 1 : 0; });
        repacking_rules_ = count;
    }
    return *repacking_rules_ > 0;
}

bool rule_remainder_t::is_repacking(int rule) const
{
    const qz::RuleAction& action = source_.rule(rule).action();
    return action.has_repack() || action.has_repack_as_match();
}

int rule_remainder_t::condition_count(int rule) const { return source_.rule(rule).condition_size(); }

int rule_remainder_t::condition_at(int rule_position, int position)
{
    // A position is first turned into an index in the rule set, because earlier removals shift
    // positions but not indexes.
    const int rule = rules_.at(rule_position);
    if (rule < 0 || position < 0)
        return -1;
    const condition_state_t& state = conditions_[static_cast<std::size_t>(rule)];
    if (state.list >= 0)
        return lists_[static_cast<std::size_t>(state.list)].at(position);
    // With no list, the remaining conditions are one run from `front` on: with `front` 2, position
    // 1 is index 3.
    const int index = state.front + position;
    return index < condition_count(rule) ? index : -1;
}

void rule_remainder_t::remove_rule(int position)
{
    const int rule = rules_.at(position);
    if (rule < 0)
        return;
    // Counted down before the erase and only if the count exists; otherwise the first call of
    // `repacks` counts what is left by then.
    if (repacking_rules_ && is_repacking(rule))
        --*repacking_rules_;
    rules_.erase(position);
}

void rule_remainder_t::truncate_rules(int from)
{
    // Each rule leaves once, so the count over what is cut stays linear.
    if (repacking_rules_) {
        // Walks from the cut to the end, where `at` gives -1. It must run before the truncation,
        // which takes these rules out of reach.
        for (int rule = rules_.at(from), position = from; rule >= 0; rule = rules_.at(++position))
            if (is_repacking(rule))
                --*repacking_rules_;
    }
    rules_.truncate(from);
}

void rule_remainder_t::remove_condition(int rule_position, int position)
{
    const int rule = rules_.at(rule_position);
    if (rule < 0 || position < 0)
        return;
    condition_state_t& state = conditions_[static_cast<std::size_t>(rule)];
    const int count = condition_count(rule);
    // Example with four conditions and `front` 1: removing position 1 builds the list 1, 2, 3 and
    // erases its second element, leaving 1 and 3. From then on the list alone answers for this
    // rule and `front` no longer moves.
    if (state.list < 0) {
        if (state.front + position >= count)
            return;
        if (position == 0) {
            ++state.front;
            return;
        }
        // The list of what remains, the deleted front left out.
        position_list_t list(static_cast<std::size_t>(count));
        for (int i = 0; i < state.front; ++i)
            list.erase(0);
        state.list = static_cast<int>(lists_.size());
        lists_.push_back(std::move(list));
    }
    lists_[static_cast<std::size_t>(state.list)].erase(position);
}

} // namespace qd::rules
