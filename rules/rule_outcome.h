// What a finished processing hands back to its front end, computed once by
// the rules engine from the reduced rule set: the verdict, the total spam
// score, the error ending if any and the MIME scan report. The front ends
// turn it into their reply.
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

#include "mime_scan_report.pb.h"
#include "rules.pb.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace qd::rules {

class processing_task_data_t;

struct rule_outcome_t {
    bool decided = false;
    bool spam = false;
    // The reject or tempfail description; empty otherwise.
    std::string description;
    // The head rule's action; ACTION_NOT_SET when no rule is left.
    qz::RuleAction::ActionCase head_action = qz::RuleAction::ACTION_NOT_SET;
    // The head rule's action itself when the head rule has no conditions
    // left, held with the rule set it belongs to; null otherwise.
    std::shared_ptr<const qz::RuleAction> action;
    std::optional<float> total_spam_score;
};

rule_outcome_t read_outcome(const message_rule_set_t& rules);

struct processing_result_t {
    // The verdict of the reduced rule set (a task without one reads as one
    // with no rules).
    rule_outcome_t verdict;
    // Null when the processing ended without an error.
    std::exception_ptr error;
    qd::MimeScanReport report;
    // Set by the front end's completion when its reply was not the
    // verdict (an error reply, or none): counted as an error when the
    // message made no incident.
    bool reply_failed = false;
};

// The result of the processing that ended on `task` with `error`.
processing_result_t read_result(const processing_task_data_t& task, const std::exception_ptr& error,
                                qd::MimeScanReport report);

} // namespace qd::rules
