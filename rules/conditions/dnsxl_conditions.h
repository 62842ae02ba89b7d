// The DNS block-list conditions. `src_ip_dnsxl_in_list` looks the client's
// IPv4 address up (octets reversed) zone by zone and stops at the first
// hit; `url_host_dnsxl_in_list` looks up the hosts of the http and https
// URLs of the text parts in every zone (an IPv4 literal reversed, any other
// host reduced to its registered domain), one query per distinct query
// name. An answer is listed when one of its A records passes the zone's
// (mask & record) == value; NXDomain is an answer without records; any
// other DNS error fails the condition ("DNSXL"). Every answer becomes a
// report in the processing's list. A host that cannot become a query name
// counts as not listed. The zones are IPv4 lists: an IPv6 client (one that
// is no mapped IPv4 address, which the caller unmaps) is not listed in any
// of them, without a query or a report. Both evaluators return the raw result and record
// matches exactly when it differs from `negative`. The URL-host condition
// keeps to the bounds of one message of dnsxl_url_hosts.h: past one it
// ends with "DNSXL: Scan limit reached" before any query of the zone.
#pragma once

#include "mime/url_finder.h"
#include "rules/conditions/evaluation.h"
#include "rules/conditions/matches.h"

#include "rules.pb.h"

#include <boost/asio/ip/address.hpp>

#include <google/protobuf/repeated_field.h>

#include <vector>

namespace qd::mime {
class message_t;
}

namespace qd::dnsxl {
class engine_t;
}

namespace qd::rules::conditions {

evaluation_result_t evaluate_src_ip_dnsxl_in_list(const qz::RuleCondition& condition, dnsxl::engine_t& engine,
                                                  const boost::asio::ip::address& address, match_set_t& matches,
                                                  std::vector<qz::DNSxLReport>& reports);

// Throws the entity walk's depth limit, the URL finder's errors and the
// scan limit past max_dnsxl_urls and max_dnsxl_url_hosts. The URLs of each entity come from
// `body_urls`.
evaluation_result_t
evaluate_url_host_dnsxl_in_list(const qz::RuleCondition& condition, dnsxl::engine_t& engine, mime::message_t& message,
                                std::vector<qz::DNSxLReport>& reports, match_set_t& matches, unsigned max_depth,
                                const utils::body_urls_t& body_urls = utils::body_urls_t(utils::find_urls_in_entity));

void add_src_ip_dnsxl_reports(const std::vector<qz::DNSxLReport>& reports,
                              google::protobuf::RepeatedPtrField<qz::RuleVariable>* variables);
void add_url_host_dnsxl_reports(const std::vector<qz::DNSxLReport>& reports,
                                google::protobuf::RepeatedPtrField<qz::RuleVariable>* variables);

} // namespace qd::rules::conditions
