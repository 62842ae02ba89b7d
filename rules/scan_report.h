// The MIME scan report of one message, made from the matches of the rules
// that were applied: message-level matches first, then one report per
// top-level header field with matching text parts, then the matches of every
// entity, the root's at the top and the others in nested reports found by
// the components of their dotted ids.
#pragma once

#include "rules/conditions/matches.h"

#include "mime_scan_report.pb.h"

#include <google/protobuf/repeated_field.h>

namespace qd::mime {
class message_t;
}

namespace qd::rules {

// One qd::Match per present member of `match`, in the report's order.
void append_matches(google::protobuf::RepeatedPtrField<qd::Match>& out, const match_t& match);

void fill_mime_scan_report(qd::MimeScanReport& report, const message_matches_t& matches, mime::message_t& message);

// Every virus of `report` whose type flag is set (all when `types` is null):
// the report's own first, then depth first those of each nested item.
void collect_viruses(const qz::ScanReport& report, const std::array<bool, 9>* types,
                     const std::function<void(const qz::Virus&)>& fn);

} // namespace qd::rules
