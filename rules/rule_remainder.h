// What is left of a rule set during one reduction: the rules and, per rule,
// the conditions not yet deleted, as indexes into the rule set, which
// itself stays unchanged until `write_to` puts the reduced list in place.
//
// Deleting a rule or a condition where the walk stands is O(1), and whether
// a remaining rule repacks is a count, so one message's reduction costs
// O(rules + conditions) however large the rule set (native clients send
// their own). Positions are those of the list as it is now, as the
// reduction sees it.
#pragma once

#include "rules/position_list.h"

#include <cstddef>
#include <vector>

namespace qz {
class Rule;
class RuleSet;
} // namespace qz

namespace qd::rules {

class rule_remainder_t {
public:
    explicit rule_remainder_t(const qz::RuleSet& rules);

    // The index in the rule set of the rule at `position`, -1 past the end.
    int rule_at(int position) { return rules_.at(position); }
    // The index in its rule of the condition at `position` of the rule at
    // `rule_position`, -1 past the end.
    int condition_at(int rule_position, int position);

    void remove_rule(int position);
    void truncate_rules(int from);
    void remove_condition(int rule_position, int position);

    // A remaining rule repacks (`repack` or `repack_as_match`).
    bool repacks() const noexcept { return repacking_rules_ > 0; }

    // Calls f(rule index) for every remaining rule, in order.
    template <class F>
    void for_each_rule(F&& f) const
    {
        rules_.for_each(f);
    }

    // Replaces the rules of `rules` (the rule set this was made from) by
    // the remaining ones with their remaining conditions; the other fields
    // stay. Nothing of this object is used afterwards.
    void write_to(qz::RuleSet& rules);

private:
    position_list_t& conditions_of(int rule);
    bool is_repacking(int rule) const;

    const qz::RuleSet& source_;
    position_list_t rules_;
    // Conditions per rule index, made when the walk first looks at a rule.
    std::vector<position_list_t> conditions_;
    std::vector<bool> has_conditions_;
    std::size_t repacking_rules_ = 0;
};

} // namespace qd::rules
