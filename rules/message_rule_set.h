// The rule set as one message sees it: the configuration's rule set,
// shared and never changed, the rules and conditions that remain after the
// reduction, as indexes into it, and the message's own variables (those a
// front end sets, such as the protocol, and the scan results), which come
// after the rule set's own.
//
// Before the reduction every rule remains with every condition. Taking one
// costs a reference to the shared rule set, whatever its size; so does
// keeping one on an idle connection. `to_rule_set` builds the protobuf form
// where one is needed on the wire or in a debug line.
#pragma once

#include "rules.pb.h"

#include <google/protobuf/repeated_field.h>

#include <cstddef>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace qd::rules {

class rule_remainder_t;

// One immutable rule set per configuration, shared by every connection
// and message of it.
using shared_rule_set_t = std::shared_ptr<const qz::RuleSet>;

// A remaining rule with its remaining conditions.
class rule_view_t {
public:
    rule_view_t(const qz::Rule& rule, const int* conditions, int count)
        : rule_(&rule), conditions_(conditions), count_(count)
    {
    }

    int condition_size() const noexcept { return count_ < 0 ? rule_->condition_size() : count_; }
    const qz::RuleCondition& condition(int i) const { return rule_->condition(count_ < 0 ? i : conditions_[i]); }
    bool has_action() const { return rule_->has_action(); }
    const qz::RuleAction& action() const { return rule_->action(); }
    qz::Rule to_rule() const;

private:
    const qz::Rule* rule_;
    // `count_` indexes into the rule's conditions; every condition
    // remains when `count_` is -1.
    const int* conditions_;
    int count_;
};

class message_rule_set_t {
public:
    // The rule set's variables followed by the message's own, in order.
    class variables_t {
    public:
        class iterator {
        public:
            using iterator_category = std::forward_iterator_tag;
            using value_type = qz::RuleVariable;
            using difference_type = std::ptrdiff_t;
            using pointer = const qz::RuleVariable*;
            using reference = const qz::RuleVariable&;

            iterator(const message_rule_set_t* set, int i) : set_(set), i_(i) {}
            reference operator*() const { return set_->variable(i_); }
            pointer operator->() const { return &set_->variable(i_); }
            iterator& operator++()
            {
                ++i_;
                return *this;
            }
            bool operator==(const iterator& other) const { return i_ == other.i_; }
            bool operator!=(const iterator& other) const { return i_ != other.i_; }

        private:
            const message_rule_set_t* set_;
            int i_;
        };

        explicit variables_t(const message_rule_set_t& set) : set_(&set) {}
        iterator begin() const { return {set_, 0}; }
        iterator end() const { return {set_, set_->variable_size()}; }

    private:
        const message_rule_set_t* set_;
    };

    // No rules and no variables.
    message_rule_set_t();
    // Every rule of `rules` with every condition.
    explicit message_rule_set_t(shared_rule_set_t rules);
    // A rule set of its own, from a copy of `rules`, for callers that
    // hold a plain one (tools, tests); the front ends hand over their
    // shared rule set instead. Explicit, so that no copy is made unseen.
    explicit message_rule_set_t(const qz::RuleSet& rules);

    // The shared rule set this is a view of.
    const qz::RuleSet& source() const noexcept { return *source_; }
    const shared_rule_set_t& shared_source() const noexcept { return source_; }

    int rule_size() const;
    rule_view_t rule(int i) const;

    int variable_size() const { return source_->variable_size() + own_variables_.size(); }
    const qz::RuleVariable& variable(int i) const
    {
        const int shared = source_->variable_size();
        return i < shared ? source_->variable(i) : own_variables_.Get(i - shared);
    }
    variables_t variable() const { return variables_t(*this); }
    // A variable of this message only; the shared rule set is not touched.
    qz::RuleVariable* add_variable() { return own_variables_.Add(); }
    google::protobuf::RepeatedPtrField<qz::RuleVariable>* mutable_own_variables() { return &own_variables_; }

    // Keeps only what `remainder` (made over `source()`) left.
    void keep(const rule_remainder_t& remainder);

    qz::RuleSet to_rule_set() const;
    std::string DebugString() const { return to_rule_set().DebugString(); }
    std::string ShortDebugString() const { return to_rule_set().ShortDebugString(); }

private:
    struct kept_rule_t {
        int rule;
        // The rule's remaining conditions in `kept_conditions_`; -1 when
        // every one remains.
        int first;
        int count;
    };

    shared_rule_set_t source_;
    bool reduced_ = false;
    std::vector<kept_rule_t> kept_rules_;
    std::vector<int> kept_conditions_;
    google::protobuf::RepeatedPtrField<qz::RuleVariable> own_variables_;
};

} // namespace qd::rules
