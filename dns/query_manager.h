// The query manager: owns the UDP socket pools and TCP connection caches of
// both address families and walks a set of name servers for one query.
//
// A server is left for the next one after a transport error or a SERVFAIL
// answer; any other answer ends the walk and its rcode reaches the caller
// as an error code of the DNS category (NoError as a clear code). A UDP
// answer with TC set is asked again over TCP when `tcp_fallback` is on.
// Handlers run on the I/O service; an endpoint of a switched-off family
// fails at once, from inside the call, with ENOPROTOOPT.
//
// The source ports a forger must guess are renewed (RFC 5452, 9.2): a pool
// socket serves at most `queries_per_udp_socket` queries, then a new
// socket with a new system-chosen port takes its slot, and the old one
// closes when its last query has ended. While `max_retired_udp_sockets`
// old sockets still wait for answers, a slot socket carries on past its
// five queries, so that a burst of queries cannot use up the process's
// descriptors.
#pragma once

#include "dns/client.h"
#include "dns/tcp_socket.h"
#include "dns/udp_socket.h"

#include <boost/asio/io_service.hpp>

#include <map>
#include <vector>

namespace qz::dns::client {

class query_manager_t : public std::enable_shared_from_this<query_manager_t> {
public:
    using endpoint_t = boost::asio::ip::udp::endpoint;

    static constexpr size_t queries_per_udp_socket = 5;
    static constexpr size_t max_retired_udp_sockets = 256;

    query_manager_t(boost::asio::io_service& io, const options_t& options);
    static std::shared_ptr<query_manager_t> make(boost::asio::io_service& io, const options_t& options);

    void async_query(const std::shared_ptr<ns_set_t>& servers, const query_ptr& query, const handler_t& handler);
    // The servers of [first, last); the caller keeps their set alive.
    void async_query(ns_set_t::const_iterator first, ns_set_t::const_iterator last, const query_ptr& query,
                     const handler_t& handler);
    void async_query(const endpoint_t& endpoint, const query_ptr& query, const handler_t& handler);
    void close();

    const options_t& options() const { return options_; }
    boost::asio::io_service& io() { return io_; }
    size_t tcp_cache_size(bool v6) const { return family(v6).tcp.size(); }
    std::shared_ptr<tcp_socket_t> tcp_connection(const boost::asio::ip::tcp::endpoint& endpoint) const;

private:
    struct family_t {
        size_t index = 0;
        std::vector<std::shared_ptr<udp_socket_t>> udp;
        std::map<boost::asio::ip::tcp::endpoint, std::shared_ptr<tcp_socket_t>> tcp;
    };

    bool enabled(const endpoint_t& endpoint) const
    {
        return endpoint.address().is_v4() ? options_.ipv4 : options_.ipv6;
    }
    family_t& family(bool v6) { return v6 ? v6_ : v4_; }
    const family_t& family(bool v6) const { return v6 ? v6_ : v4_; }
    void walk(std::shared_ptr<ns_set_t> holder, ns_set_t::const_iterator first, ns_set_t::const_iterator last,
              const query_ptr& query, const handler_t& handler);
    void async_tcp_query(const endpoint_t& endpoint, const query_ptr& query, const handler_t& handler);
    void retire(std::shared_ptr<udp_socket_t> socket);

    boost::asio::io_service& io_;
    options_t options_;
    family_t v4_, v6_;
    // Sockets taken out of their slot that still carry queries, for close().
    std::vector<std::weak_ptr<udp_socket_t>> retired_;
    size_t retired_pruned_ = 0;
    // Retired sockets not closed yet; shared with their close callbacks,
    // which may run after the manager has gone.
    std::shared_ptr<size_t> retired_open_ = std::make_shared<size_t>(0);
};

} // namespace qz::dns::client
