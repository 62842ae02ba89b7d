// The rule set a front end is configured with, as the engine keeps it: one
// immutable copy per configuration, shared by every message judged under
// it, whose prefilter databases start building (off the event loop) as
// it is made, so that the first messages find them built or being built.
#pragma once

#include "rules.pb.h"

#include <memory>

namespace qd::rules {

std::shared_ptr<const qz::RuleSet> configured_rule_set(const qz::RuleSet& rules);

} // namespace qd::rules
