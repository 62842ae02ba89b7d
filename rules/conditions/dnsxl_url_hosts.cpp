// URL hosts of a message and the bounds of one message; see dnsxl_url_hosts.h.
#include "rules/conditions/dnsxl_url_hosts.h"

#include "framework/error.h"
#include "framework/log.h"

#include <boost/system/system_error.hpp>

#include <algorithm>

namespace qd::rules::conditions {

// Collects hosts as pairs of small numbers, host and part, and then regroups them by host.
// begin_entity opens a part, add files hosts under it, and finish builds the arrays the accessors
// read and drops the collecting state, so calls must come in that order.
void dnsxl_bound_reached(const std::string& what)
{
    cf_log_t::log(cf_log_t::Warning, "DNSXL: ", what, ", the message is not checked");
    throw boost::system::system_error(qz::make_error_code(qz::EC_SCAN_LIMIT_REACHED), "DNSXL");
}

void dnsxl_url_hosts_t::begin_entity(const entity_ptr& entity) { entities_.push_back(entity); }

void dnsxl_url_hosts_t::add(const std::string& host)
{
    if (++urls_ > max_dnsxl_urls)
        dnsxl_bound_reached("more than " + std::to_string(max_dnsxl_urls) + " URLs in the text parts of one message");
    // The current part is the last one opened; without a begin_entity before it this would wrap
    // around.
    const auto entity = static_cast<uint32_t>(entities_.size() - 1);
    // A host written again right after itself (a repeated link) is not
    // looked up again.
    if (last_host_ == UINT32_MAX || names_[last_host_] != host) {
        auto found = index_.find(host);
        if (found == index_.end()) {
            names_.push_back(host);
            // The key is a view of the stored name. A deque leaves its elements in place when it
            // grows at the end, so earlier keys stay valid.
            found = index_.emplace(names_.back(), static_cast<uint32_t>(names_.size() - 1)).first;
            last_entity_.push_back(UINT32_MAX);
        }
        last_host_ = found->second;
    }
    const uint32_t number = last_host_;
    if (last_entity_[number] == entity)
        return;
    last_entity_[number] = entity;
    // Checked after the repeat test, so a host named again in the same part costs nothing here.
    if (pairs_.size() == max_dnsxl_url_hosts)
        dnsxl_bound_reached("more than " + std::to_string(max_dnsxl_url_hosts) +
                            " URL hosts in the text parts of one message");
    pairs_.emplace_back(number, entity);
}

void dnsxl_url_hosts_t::finish()
{
    index_ = {};
    last_entity_ = {};
    order_.resize(names_.size());
    for (uint32_t i = 0; i < order_.size(); ++i)
        order_[i] = i;
    std::sort(order_.begin(), order_.end(), [this](uint32_t a, uint32_t b) { return names_[a] < names_[b]; });
    // Counting sort of the pairs by host; each host's parts stay in walk order.
    offsets_.assign(names_.size() + 1, 0);
    // Pairs (0,0), (1,0), (0,1) count to 0, 2, 1 and sum to offsets 0, 2, 3: host 0 owns entries 0
    // and 1, host 1 entry 2.
    for (const auto& [host, entity] : pairs_)
        ++offsets_[host + 1];
    for (std::size_t i = 1; i < offsets_.size(); ++i)
        offsets_[i] += offsets_[i - 1];
    pair_entities_.resize(pairs_.size());
    std::vector<uint32_t> next(offsets_.begin(), offsets_.end() - 1);
    for (const auto& [host, entity] : pairs_)
        pair_entities_[next[host]++] = entity;
    pairs_ = {};
}

} // namespace qd::rules::conditions
