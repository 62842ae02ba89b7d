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
//
// With a `pool`, the patterns are compiled by one job on it, off the loop
// (ten thousand patterns take a few hundred milliseconds): their lines may
// then follow the apply's "Ready for service". Either way the compile
// leaves each good pattern in the cache, where the first message finds it.
#pragma once

#include "quild_config.pb.h"

namespace qd {

namespace workers {
class pool_t;
}

void warn_about_rule_sets(const qz::QuilDConfig& config, workers::pool_t* pool = nullptr);

} // namespace qd
