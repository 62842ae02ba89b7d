// The remaining rules and conditions of one reduction; see rule_remainder.h.
#include "rules/rule_remainder.h"

#include "rules.pb.h"

#include <utility>

namespace qd::rules {

rule_remainder_t::rule_remainder_t(const qz::RuleSet& rules)
    : source_(rules), rules_(static_cast<std::size_t>(rules.rule_size())),
      conditions_(static_cast<std::size_t>(rules.rule_size())),
      has_conditions_(static_cast<std::size_t>(rules.rule_size()), false)
{
    for (int i = 0; i < rules.rule_size(); ++i)
        if (is_repacking(i))
            ++repacking_rules_;
}

bool rule_remainder_t::is_repacking(int rule) const
{
    const qz::RuleAction& action = source_.rule(rule).action();
    return action.has_repack() || action.has_repack_as_match();
}

position_list_t& rule_remainder_t::conditions_of(int rule)
{
    const auto i = static_cast<std::size_t>(rule);
    if (!has_conditions_[i]) {
        conditions_[i] = position_list_t(static_cast<std::size_t>(source_.rule(rule).condition_size()));
        has_conditions_[i] = true;
    }
    return conditions_[i];
}

int rule_remainder_t::condition_at(int rule_position, int position)
{
    const int rule = rules_.at(rule_position);
    return rule < 0 ? -1 : conditions_of(rule).at(position);
}

void rule_remainder_t::remove_rule(int position)
{
    const int rule = rules_.at(position);
    if (rule < 0)
        return;
    if (is_repacking(rule))
        --repacking_rules_;
    rules_.erase(position);
}

void rule_remainder_t::truncate_rules(int from)
{
    // Each rule leaves once, so the count over what is cut stays linear.
    for (int rule = rules_.at(from), position = from; rule >= 0; rule = rules_.at(++position))
        if (is_repacking(rule))
            --repacking_rules_;
    rules_.truncate(from);
}

void rule_remainder_t::remove_condition(int rule_position, int position)
{
    const int rule = rules_.at(rule_position);
    if (rule >= 0)
        conditions_of(rule).erase(position);
}

void rule_remainder_t::write_to(qz::RuleSet& rules)
{
    google::protobuf::RepeatedPtrField<qz::Rule> kept;
    kept.Reserve(static_cast<int>(rules_.size()));
    auto* all = rules.mutable_rule();
    rules_.for_each([&](int rule) {
        qz::Rule* source = all->Mutable(rule);
        qz::Rule* target = kept.Add();
        const auto i = static_cast<std::size_t>(rule);
        if (!has_conditions_[i]) {
            target->Swap(source);
            return;
        }
        // Move the remaining conditions over, the rest of the rule with them.
        google::protobuf::RepeatedPtrField<qz::RuleCondition> conditions;
        conditions.Reserve(static_cast<int>(conditions_[i].size()));
        conditions_[i].for_each([&](int c) { conditions.Add()->Swap(source->mutable_condition(c)); });
        source->mutable_condition()->Clear();
        target->Swap(source);
        target->mutable_condition()->Swap(&conditions);
    });
    all->Swap(&kept);
}

} // namespace qd::rules
