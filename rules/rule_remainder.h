// What is left of a rule set during one reduction: the rules and, per rule,
// the conditions not yet deleted, as indexes into the rule set, which
// itself is never changed.
//
// Deleting a rule or a condition where the walk stands is O(1), and whether
// a remaining rule repacks is a count, so one message's reduction costs
// O(rules + conditions) however large the rule set (native clients send
// their own). Positions are those of the list as it is now, as the
// reduction sees it.
#pragma once

#include "rules/position_list.h"

#include <boost/container/small_vector.hpp>

#include <cstddef>
#include <optional>
#include <vector>

namespace qz {
class Rule;
class RuleSet;
} // namespace qz

namespace qd::rules {

class rule_remainder_t {
public:
    explicit rule_remainder_t(const qz::RuleSet& rules);

    // The number of remaining rules.
    std::size_t rule_count() const noexcept { return rules_.size(); }
    // The index in the rule set of the rule at `position`, -1 past the end.
    int rule_at(int position) { return rules_.at(position); }
    // The index in its rule of the condition at `position` of the rule at
    // `rule_position`, -1 past the end.
    int condition_at(int rule_position, int position);

    void remove_rule(int position);
    void truncate_rules(int from);
    void remove_condition(int rule_position, int position);

    // A remaining rule repacks (`repack` or `repack_as_match`). Counted
    // when first asked (only threat conditions ask), kept up to date after.
    bool repacks();

    // Calls f(rule index) for every remaining rule, in order.
    template <class F>
    void for_each_rule(F&& f) const
    {
        rules_.for_each(f);
    }

    // Calls f(rule index, first, conditions) for every remaining rule, in
    // order: the remaining conditions' indexes are those `conditions`
    // lists, or, when it is null, `first` and every one after it.
    template <class F>
    void for_each_kept(F&& f) const
    {
        rules_.for_each([&](int rule) {
            const condition_state_t& state = conditions_[static_cast<std::size_t>(rule)];
            f(rule, state.front, state.list < 0 ? nullptr : &lists_[static_cast<std::size_t>(state.list)]);
        });
    }

private:
    // A rule's remaining conditions. The walk deletes them at the front
    // while they hold, which only moves `front`; a list is made only once
    // one is deleted behind a condition that stays.
    struct condition_state_t {
        int front = 0;
        int list = -1;
    };

    bool is_repacking(int rule) const;
    int condition_count(int rule) const;

    const qz::RuleSet& source_;
    position_list_t rules_;
    // In place for a usual rule set (no allocation per message).
    boost::container::small_vector<condition_state_t, 8> conditions_;
    std::vector<position_list_t> lists_;
    // Empty until `repacks` is first called.
    std::optional<std::size_t> repacking_rules_;
};

} // namespace qd::rules
