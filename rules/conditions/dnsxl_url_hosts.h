// The hosts of the http and https URLs of a message's text parts, for the
// URL-host block-list condition: each distinct host kept once, with the
// parts it was found in as small numbers, so that a host repeated in many
// places costs no copy per occurrence.
//
// The bounds of one message, as SpamAssassin bounds the DNS lookups of one
// message (uridnsbl_max_domains). Past any of them the message is not
// checked: one Warning names the bound and the condition ends with
// "DNSXL: Scan limit reached", so that block_unchecked decides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qd::mime {
class entity_t;
}

namespace qd::rules::conditions {

// URLs read, repeats included: reading them is work on the event loop.
inline constexpr std::size_t max_dnsxl_urls = 100000;
// Hosts collected, each counted once per text part it appears in.
inline constexpr std::size_t max_dnsxl_url_hosts = 10000;
// Distinct query names (registered domains and IPv4 addresses) looked up
// in one zone.
inline constexpr std::size_t max_dnsxl_query_names = 1000;
// URL-host reports of one message (one per host and zone answered).
inline constexpr std::size_t max_dnsxl_url_reports = 10000;

// Logs the Warning that names a bound and throws the scan limit
// (EC_SCAN_LIMIT_REACHED, context "DNSXL").
[[noreturn]] void dnsxl_bound_reached(const std::string& what);

class dnsxl_url_hosts_t {
public:
    using entity_ptr = std::shared_ptr<mime::entity_t>;

    // The URLs that follow were found in `entity`.
    void begin_entity(const entity_ptr& entity);
    // Throws past max_dnsxl_urls or max_dnsxl_url_hosts.
    void add(const std::string& host);
    // Orders the hosts by their bytes and groups each host's parts; once,
    // after the last add.
    void finish();

    bool empty() const { return names_.empty(); }
    // Distinct hosts.
    std::size_t size() const { return names_.size(); }
    // The i-th host in byte order, and the parts it was found in.
    uint32_t at(std::size_t i) const { return order_[i]; }
    const std::string& name(uint32_t host) const { return names_[host]; }
    template <class F>
    void for_each_entity(uint32_t host, F&& fn) const
    {
        for (uint32_t k = offsets_[host]; k < offsets_[host + 1]; ++k)
            fn(entities_[pair_entities_[k]]);
    }

private:
    std::size_t urls_ = 0;
    std::deque<std::string> names_; // by host number, in order of first sight
    std::unordered_map<std::string_view, uint32_t> index_;
    uint32_t last_host_ = UINT32_MAX;                  // the host of the last add
    std::vector<uint32_t> last_entity_;                // by host number
    std::vector<std::pair<uint32_t, uint32_t>> pairs_; // (host, entity), while collecting
    std::vector<entity_ptr> entities_;
    std::vector<uint32_t> order_;
    std::vector<uint32_t> offsets_;       // by host number: its first pair
    std::vector<uint32_t> pair_entities_; // the pairs' entities, by host
};

} // namespace qd::rules::conditions
