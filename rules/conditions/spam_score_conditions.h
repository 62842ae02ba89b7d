// Spam-score conditions: `total_spam_score_gt` and `total_spam_score_lt`
// compare the message's spam score from ULM, normalised into [0, 1], with
// the condition's threshold, strictly (a score equal to the threshold, or
// a NaN on either side, satisfies neither).
//
// The score is asked for once per message: the first spam condition sends
// the whole message text to the anti-spam client and stores the score in
// the processing's `score` on success; every later one answers at once
// from it. An anti-spam failure reaches the processing as an error with the
// context "Antispam" and leaves `score` empty. A condition whose result
// differs from `negative` records a message-level match holding the score.
// The check fails with a time-out error when ULM has not answered within
// `timeout`; a condition stopped before the answer withdraws its check.
#pragma once

#include "rules/conditions/evaluation.h"
#include "rules/conditions/matches.h"

#include "clients/sibling_request.h"
#include "rules.pb.h"

#include <boost/optional.hpp>

#include <google/protobuf/repeated_field.h>

#include <chrono>
#include <functional>

namespace qd::mime {
class message_t;
}

namespace qd::rules {
class host_t;
}

namespace qd::rules::conditions {

using spam_compare_t = std::function<bool(float score)>;

evaluation_result_t evaluate_total_spam_score_gt(const qz::RuleCondition& condition, host_t& host,
                                                 mime::message_t& message, boost::optional<float>& score,
                                                 match_set_t& matches,
                                                 std::chrono::milliseconds timeout = clients::default_request_timeout);
evaluation_result_t evaluate_total_spam_score_lt(const qz::RuleCondition& condition, host_t& host,
                                                 mime::message_t& message, boost::optional<float>& score,
                                                 match_set_t& matches,
                                                 std::chrono::milliseconds timeout = clients::default_request_timeout);
// The body both share.
evaluation_result_t evaluate_total_spam_score(spam_compare_t compare, host_t& host, mime::message_t& message,
                                              boost::optional<float>& score, match_set_t& matches, bool negative,
                                              std::chrono::milliseconds timeout = clients::default_request_timeout);

// The rule-set variable the finish of the processing adds for a score.
void add_report(float score, google::protobuf::RepeatedPtrField<qz::RuleVariable>* variables);

} // namespace qd::rules::conditions
