// Client-address conditions: `src_ip_in_list` holds when the client's
// address is one of the listed addresses (family, bytes and, for IPv6,
// scope id equal) or lies in one of the listed networks (same family, the
// top `mask` bits equal; a mask above the address width compares every
// byte; the scope id plays no part). Addresses are tested before
// networks; entries are parsed only when reached, and the first one that
// does not parse throws ("Cannot parse IP address <text>").
// `src_ip_lookup` fetches such a list from MelviD (lookup_task.h): a line
// without "/" is an address, a line "<address>/<bits>" a network; a prefix
// length that is not an unsigned decimal number fails the condition
// (EC_INVALID_ARGUMENT "IP network <line>"). The match records the
// client address text whenever the answer differs from `negative`.
#pragma once

#include "rules/evaluation.h"
#include "rules/matches.h"

#include "clients/melvid/ipc.h"
#include "clients/sibling_request.h"

#include "rules.pb.h"

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace qd::melvid {
class proxy_t;
}

namespace qd::rules::conditions {

// Throws boost::system::system_error "Cannot parse IP address <text>".
boost::asio::ip::address parse_ip_address(const std::string& text);

// Whether `client` lies in the network `network`/`mask` (family checked).
bool in_network(const boost::asio::ip::address& client, const boost::asio::ip::address& network,
                std::uint32_t mask);

// The list condition (`negative` unset) made of MelviD's answer lines.
qz::RuleCondition make_src_ip_list(const melvid::lines_t& lines);

evaluation_result_t evaluate_src_ip_in_list(const qz::RuleCondition& condition,
                                            const boost::asio::ip::address& client, match_set_t& matches);
evaluation_result_t evaluate_src_ip_lookup(const qz::RuleCondition& condition,
                                           const std::shared_ptr<melvid::proxy_t>& proxy,
                                           const boost::asio::ip::address& client, match_set_t& matches,
                                           std::chrono::milliseconds timeout = clients::default_request_timeout);

} // namespace qd::rules::conditions
