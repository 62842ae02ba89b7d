// One message's view of a shared rule set; see message_rule_set.h.
#include "rules/message_rule_set.h"

#include "rules/rule_remainder.h"

#include <google/protobuf/unknown_field_set.h>

#include <utility>

namespace qd::rules {

namespace {

// Stands in for a null or absent rule set, so `source_` always points at something and the methods
// below use it without a check. All such views share the one empty set.
const shared_rule_set_t& no_rules()
{
    static const shared_rule_set_t empty = std::make_shared<const qz::RuleSet>();
    return empty;
}

} // namespace

qz::Rule rule_view_t::to_rule() const
{
    qz::Rule rule;
    auto* conditions = rule.mutable_condition();
    conditions->Reserve(condition_size());
    for (int i = 0; i < condition_size(); ++i)
        *conditions->Add() = condition(i);
    if (rule_->has_action())
        *rule.mutable_action() = rule_->action();
    // Fields of a newer schema (native clients send their own rule sets)
    // stay with the rule, as in the rule set received.
    if (!rule_->unknown_fields().empty())
        rule.mutable_unknown_fields()->MergeFrom(rule_->unknown_fields());
    return rule;
}

message_rule_set_t::message_rule_set_t() : source_(no_rules()) {}

message_rule_set_t::message_rule_set_t(shared_rule_set_t rules) : source_(rules ? std::move(rules) : no_rules()) {}

message_rule_set_t::message_rule_set_t(const qz::RuleSet& rules) : source_(std::make_shared<const qz::RuleSet>(rules))
{
}

int message_rule_set_t::rule_size() const
{
    return reduced_ ? static_cast<int>(kept_rules_.size()) : source_->rule_size();
}

// The view points into `source_` and, for a cut-down rule, into `kept_conditions_`; it must not
// outlive this object or be used after a further `keep`, which refills that vector.
rule_view_t message_rule_set_t::rule(int i) const
{
    if (!reduced_)
        return rule_view_t(source_->rule(i), nullptr, -1);
    // `at` throws on an index outside the kept rules.
    const kept_rule_t& kept = kept_rules_.at(static_cast<std::size_t>(i));
    if (kept.first < 0)
        return rule_view_t(source_->rule(kept.rule), nullptr, -1);
    return rule_view_t(source_->rule(kept.rule), kept_conditions_.data() + kept.first, kept.count);
}

// Indexes are those of `source_`, not of an earlier reduction, so a second call replaces the first
// result rather than narrowing it.
void message_rule_set_t::keep(const rule_remainder_t& remainder)
{
    kept_rules_.clear();
    kept_rules_.reserve(remainder.rule_count());
    kept_conditions_.clear();
    remainder.for_each_kept([&](int rule, int front, const position_list_t* conditions) {
        if (!conditions && front == 0) {
            kept_rules_.push_back({rule, -1, 0});
            return;
        }
        // An offset, not a pointer, since the vector may reallocate as later rules append. With 5
        // indexes stored, rule 3 of 4 conditions and `front` 2 appends 2 and 3 and is recorded as
        // {3, 5, 2}.
        const int first = static_cast<int>(kept_conditions_.size());
        if (conditions) {
            conditions->for_each([&](int condition) { kept_conditions_.push_back(condition); });
        } else {
            for (int c = front; c < source_->rule(rule).condition_size(); ++c)
                kept_conditions_.push_back(c);
        }
        // A rule left with no conditions gets count 0, which the view reads as none, unlike -1.
        kept_rules_.push_back({rule, first, static_cast<int>(kept_conditions_.size()) - first});
    });
    reduced_ = true;
}

qz::RuleSet message_rule_set_t::to_rule_set() const
{
    qz::RuleSet rules;
    auto* list = rules.mutable_rule();
    list->Reserve(rule_size());
    // Goes through `rule(i)`, so a reduction already made shows in the copy.
    for (int i = 0; i < rule_size(); ++i)
        *list->Add() = rule(i).to_rule();
    auto* variables = rules.mutable_variable();
    variables->Reserve(variable_size());
    for (const auto& variable : variable())
        *variables->Add() = variable;
    if (!source_->unknown_fields().empty())
        rules.mutable_unknown_fields()->MergeFrom(source_->unknown_fields());
    return rules;
}

} // namespace qd::rules
