// What a reduced rule set says about the message, as the front ends that
// answer with a spam verdict read it.
//
// The head rule of the reduced set is the verdict. No rule left: clean.
// A head rule that still has conditions: undecided. Otherwise its action
// decides: the blocking actions, reject, discard and tempfail make the
// message spam (reject and tempfail carry their description, when it is
// set, as the reply text); pass leaves it clean; every other action
// (repacking, header changes, none) leaves it undecided, since such a rule
// is never meant to end the processing.
//
// The score is the value of the first rule variable whose
// `total_spam_score` is set, which the rules engine adds when a spam-score
// condition was evaluated.
#pragma once

#include "rules/message_rule_set.h"

#include "rules.pb.h"

#include <optional>
#include <string>

namespace qd::rules {

struct rule_outcome_t {
    bool decided = false;
    bool spam = false;
    // The reject or tempfail description; empty otherwise.
    std::string description;
    // The head rule's action; ACTION_NOT_SET when no rule is left.
    qz::RuleAction::ActionCase head_action = qz::RuleAction::ACTION_NOT_SET;
    std::optional<float> total_spam_score;
};

rule_outcome_t read_outcome(const message_rule_set_t& rules);

} // namespace qd::rules
