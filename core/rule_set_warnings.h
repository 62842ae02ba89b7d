// What an operator should fix in the configured rule sets, logged at every
// apply: one Warning per rule pattern that does not compile (such a rule
// still fails at use, as before, for every message that reaches it), and
// one per repacking rule whose archive password anyone can compute
// (`repack_password` HMAC without a `secret_key`). The lines name the rule
// set field and the rule's position (1 for the first):
//
//   Warning: milter_rule_set rule 2: header_match pattern '(' does not compile: ...
//   Warning: milter_rule_set rule 3: repack: repack_password HMAC has no secret_key, anyone can compute the archive
//   password
#pragma once

#include "quild_config.pb.h"

namespace qd {

void warn_about_rule_sets(const qz::QuilDConfig& config);

} // namespace qd
