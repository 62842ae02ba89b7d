// A front end's configured rule set; see configured_rule_set.h.
#include "rules/configured_rule_set.h"

#include "rules/patterns/rule_set_prefilter.h"

namespace qd::rules {

std::shared_ptr<const qz::RuleSet> configured_rule_set(const qz::RuleSet& rules)
{
    auto configured = std::make_shared<const qz::RuleSet>(rules);
    prepare_prefilters(configured);
    return configured;
}

} // namespace qd::rules
