// The resolver: asks a set of name servers through the query manager and
// follows CNAME and DNAME aliases and NS referrals, each within its limit
// from the manager's options, until a response answers the question.
//
// The handler is called once, on the I/O service, with the query; when the
// error code is clear the response answers the question that was asked
// (with the alias that led there in its answer section). The resolver's own
// failures (a limit reached, a referral without a usable server, NoError
// without anything to follow) are boost::asio::error::no_recovery. The
// name-server lookups of referrals are bounded: they share their parent's
// referral budget, nest at most max_lookup_depth deep, at most
// max_ns_lookups name servers are looked up for one referral, and one
// referral yields at most max_referral_servers addresses.
#pragma once

#include "dns/query_manager.h"

namespace qz::dns::client {

// Deepest nesting of name-server lookups below the resolution asked for.
inline constexpr unsigned max_lookup_depth = 3;
// Name servers without glue looked up for one referral.
inline constexpr unsigned max_ns_lookups = 4;
// Addresses one referral may contribute: each costs a full server walk step
// (every attempt and time-out), so a referral listing thousands of glue
// records must not keep a resolution going for hours.
inline constexpr unsigned max_referral_servers = 16;

void async_resolve(const std::shared_ptr<query_manager_t>& manager, const std::shared_ptr<ns_set_t>& servers,
                   const query_ptr& query, const handler_t& handler);

// Whether the response holds a record that answers the question.
bool has_answer(const query_t& query);

} // namespace qz::dns::client
