// What a processing gathers for its ending: the scan results its
// conditions leave (the threat scans, the URL categories, the spam score,
// the DNSxL reports), which become variables of the message's rule set
// when it ends without an error.
#pragma once

#include "rules/conditions/matches.h"
#include "rules/message_rule_set.h"

#include "rules.pb.h"

#include <boost/optional.hpp>

#include <vector>

namespace qd::rules {

struct processing_scans_t {
    ke_cache_t ke_cache;
    boost::optional<kuv_cache_t> kuv_cache;
    boost::optional<float> spam_score;
    std::vector<qz::DNSxLReport> src_ip_dnsxl_reports;
    std::vector<qz::DNSxLReport> url_host_dnsxl_reports;

    // Adds the results to the message's own variables of `rules`.
    void add_variables(message_rule_set_t& rules);
};

} // namespace qd::rules
