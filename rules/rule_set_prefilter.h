// The prefilter of a rule set's text patterns, built once per rule set.
#pragma once

#include "rules/pattern_prefilter.h"

#include "rules.pb.h"

#include <memory>

namespace qd::rules {

// Over every distinct pattern of the rule set's header, body, body-part
// header and attachment-name conditions; empty without such patterns, the
// first time a rule set is seen (a database takes far longer to build than
// one message to judge), and while its database is built: the second
// message of a rule set starts the build on a thread of its own, and the
// messages after it that find the database ready use it. The few most
// recent rule sets keep theirs (keyed by their patterns), so messages of
// one configuration share one database.
std::shared_ptr<const pattern_prefilter_t> text_prefilter(const qz::RuleSet& rules);
// The same for a shared, never changed rule set: once its prefilter is
// kept, the same object finds it again without its patterns being hashed.
std::shared_ptr<const pattern_prefilter_t> text_prefilter(const std::shared_ptr<const qz::RuleSet>& rules);

// The same over the rule set's envelope patterns (sender and recipient
// conditions), which match bytes: a database of its own, built and kept
// alike.
std::shared_ptr<const pattern_prefilter_t> envelope_prefilter(const qz::RuleSet& rules);
std::shared_ptr<const pattern_prefilter_t> envelope_prefilter(const std::shared_ptr<const qz::RuleSet>& rules);

// Returns once no database is being built or waits to be (tests and
// benchmarks, which want the database before they measure).
void wait_for_text_prefilter_builds();

// Off, text_prefilter gives nothing and every pattern runs exactly; for
// measuring what the prefilter saves. On by default.
void set_text_prefilter_enabled(bool enabled);

} // namespace qd::rules
