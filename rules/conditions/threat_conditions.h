// Threat-category conditions: a part matches when Ostrel finds in it a
// threat of a listed `qz::VirusType`. Every part with a body is scanned at
// most once per message: reports are kept in the processing's `ke_cache_t`
// by entity id, and a later condition answers from it synchronously.
//
// With `block_unchecked`, a scan error in a report (its own or a nested
// item's, `KE_CAN_NOT_BE_CURED` aside) ends the evaluation with that
// error's code; without it the report counts like any other. An Ostrel
// failure ends the evaluation with the error, context "Ostrel". A walk
// deeper than `mail_max_level` throws (EC_SCAN_LIMIT_REACHED, "mime").
#pragma once

#include "rules/conditions/evaluation.h"
#include "rules/conditions/matches.h"

#include "clients/melvid/ipc.h"

#include "ostk_client_ipc.pb.h"
#include "rules.pb.h"

#include <google/protobuf/repeated_field.h>

#include <string>

namespace qd::mime {
class message_t;
}
namespace qd::scan {
class engine_t;
}

namespace qd::rules::conditions {

using threat_flags_t = std::array<bool, 9>;

evaluation_result_t evaluate_threat_category_in_list(const qz::RuleCondition& condition, scan::engine_t& engine,
                                                     mime::message_t& message, ke_cache_t& cache, match_set_t& matches,
                                                     const ot::ScanOptions& options, bool block_unchecked);

// The lookup form once the answer is there: the answer's lines make the
// list of types (make_threat_category_condition) that the message is
// tested against, with the evaluated condition's `negative`.
evaluation_result_t evaluate_threat_category_answer(const melvid::lines_t& lines, bool negative, scan::engine_t& engine,
                                                    mime::message_t& message, ke_cache_t& cache, match_set_t& matches,
                                                    const ot::ScanOptions& options, bool block_unchecked);

// One `scan_report` variable per cached report.
void add_report(const ke_cache_t& cache, google::protobuf::RepeatedPtrField<qz::RuleVariable>* variables);

// The first scan error of the tree (pre-order) other than
// KE_CAN_NOT_BE_CURED; 0 when none.
int find_scan_error(const qz::ScanReport& report);
bool has_threat_type(const qz::RuleCondition& condition, const threat_flags_t& flags);

qz::RuleCondition make_threat_category_condition(const melvid::lines_t& lines, bool negative);

} // namespace qd::rules::conditions
