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
// (EC_INVALID_ARGUMENT "IP network <line>"). The answer is matched straight
// from its lines, as the list made of them would be. The match records the
// client address text whenever the answer differs from `negative`. An
// answer of `off_loop_answer_lines` lines or more that its link holds
// (melvid::lines_t::keep, a large frame) is matched on the worker pool, in
// a job of its own while the message waits for it: the same answer, match
// and failure, with the event loop free meanwhile.
//
// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) is the IPv4 client it
// carries, as the client and as a list entry: it is compared and looked up
// as a.b.c.d (a mapped network entry with a mask of 96 bits or more as the
// IPv4 network of the remaining bits). A mapped client is an IPv6 client as
// well, so an IPv6 network holding its IPv6 form holds it too (a mask of 0
// holds every client of its family: ::/0 every IPv6 client, mapped ones
// included). The match records the client address as the MTA sent it.
#pragma once

#include "rules/conditions/evaluation.h"
#include "rules/conditions/matches.h"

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

// From this many lines on, a held answer is matched off the loop (a line
// takes some tens of nanoseconds).
inline constexpr std::size_t off_loop_answer_lines = 4096;

// Throws boost::system::system_error "Cannot parse IP address <text>".
boost::asio::ip::address parse_ip_address(const std::string& text);

// The client address of a task: an MTA's text ("192.0.2.1", "2001:db8::1",
// sendmail's "IPv6:2001:db8::1") with a mapped IPv4 address unmapped.
// Throws boost::system::system_error for a text that is no address.
boost::asio::ip::address parse_client_address(const std::string& text);
// The same address in the form the MTA sent it, a mapped address kept
// mapped: what the source-address list conditions take and record.
boost::asio::ip::address parse_client_address_as_sent(const std::string& text);

// A mapped IPv4 address as that IPv4 address; any other unchanged.
boost::asio::ip::address unmapped(const boost::asio::ip::address& address);

// Whether `client` lies in the network `network`/`mask` (family checked).
bool in_network(const boost::asio::ip::address& client, const boost::asio::ip::address& network, std::uint32_t mask);

// The list condition (`negative` unset) made of MelviD's answer lines.
qz::RuleCondition make_src_ip_list(const melvid::lines_t& lines);
// What evaluate_src_ip_in_list answers for make_src_ip_list(lines), failures
// included, read straight from the lines: an answer of millions of lines
// costs no object per line, only the lines' views into the frame.
bool answer_holds(const melvid::lines_t& lines, const boost::asio::ip::address& client);
// evaluate_src_ip_in_list of that list condition (`negative` unset).
evaluation_result_t evaluate_src_ip_answer(const melvid::lines_t& lines, const boost::asio::ip::address& client,
                                           match_set_t& matches);

evaluation_result_t evaluate_src_ip_in_list(const qz::RuleCondition& condition, const boost::asio::ip::address& client,
                                            match_set_t& matches);
evaluation_result_t evaluate_src_ip_lookup(const qz::RuleCondition& condition,
                                           const std::shared_ptr<melvid::proxy_t>& proxy,
                                           const boost::asio::ip::address& client, match_set_t& matches,
                                           std::chrono::milliseconds timeout = clients::default_request_timeout);

} // namespace qd::rules::conditions
