// Server walk, socket pools and the TCP connection cache.
#include "dns/query_manager.h"

#include "dns/random.h"

#include <boost/asio/post.hpp>

#include <iterator>

namespace qz::dns::client {

namespace {
boost::system::error_code sys(int e) { return {e, boost::system::system_category()}; }
} // namespace

query_manager_t::query_manager_t(boost::asio::io_service& io, const options_t& options) : io_(io), options_(options)
{
    // A pool of no sockets could not carry any query; it has one slot at least.
    const size_t slots = std::max<uint32_t>(options_.udp_sockets, 1);
    // The slots start out null; a socket is opened when a query first lands on its slot.
    if (options_.ipv4)
        v4_.udp.resize(slots);
    if (options_.ipv6)
        v6_.udp.resize(slots);
}

// The manager must be owned by a shared_ptr, because its callbacks hold it through
// shared_from_this().
std::shared_ptr<query_manager_t> query_manager_t::make(boost::asio::io_service& io, const options_t& options)
{
    return std::make_shared<query_manager_t>(io, options);
}

void query_manager_t::async_query(const std::shared_ptr<ns_set_t>& servers, const query_ptr& query,
                                  const handler_t& handler)
{
    if (!servers || servers->empty()) {
        // Posted, so the handler does not run before async_query() has returned.
        boost::asio::post(io_, [query, handler] { handler(query, sys(EINVAL)); });
        return;
    }
    walk(servers, servers->begin(), servers->end(), query, handler);
}

// Nothing here owns the servers: the caller must keep the container alive and unchanged until the
// handler has run.
void query_manager_t::async_query(ns_set_t::const_iterator first, ns_set_t::const_iterator last, const query_ptr& query,
                                  const handler_t& handler)
{
    if (first == last) {
        boost::asio::post(io_, [query, handler] { handler(query, sys(EINVAL)); });
        return;
    }
    walk(nullptr, first, last, query, handler);
}

// Asks `first` and, if that fails, calls itself for the rest. `holder` travels along in the
// callback to keep the iterators valid; it is null when the caller owns the range.
void query_manager_t::walk(std::shared_ptr<ns_set_t> holder, ns_set_t::const_iterator first,
                           ns_set_t::const_iterator last, const query_ptr& query, const handler_t& handler)
{
    // Disabled servers are skipped here, so `next == last` means that no usable one is left. For
    // an enabled A, a disabled B and an enabled C, A is followed by C.
    auto next = std::next(first);
    while (next != last && !enabled(*next))
        ++next;
    auto self = shared_from_this();
    async_query(*first, query,
                [this, self, holder, next, last, handler](const query_ptr& q, const boost::system::error_code& ec) {
                    // Only a transport error or a server failure moves on; other rcodes, such as a
                    // missing name, are final. From the last server, a server failure reaches the
                    // handler as an error code like any other rcode.
                    if ((ec || q->response.rcode == ERR_SERVER_FAILURE) && next != last) {
                        walk(holder, next, last, q, handler);
                        return;
                    }
                    if (ec)
                        handler(q, ec);
                    else if (q->response.rcode == ERR_OK)
                        handler(q, boost::system::error_code());
                    else
                        handler(q, make_error_code(q->response.rcode));
                });
}

void query_manager_t::async_query(const endpoint_t& endpoint, const query_ptr& query, const handler_t& handler)
{
    if (!enabled(endpoint)) {
        // Called directly, not posted: the handler runs before this function returns.
        handler(query, sys(ENOPROTOOPT));
        return;
    }
    const bool v6 = endpoint.address().is_v6();
    family_t& f = family(v6);
    // Takes the slots in turn. The index moves first, so a new pool of four is used in the order
    // 1, 2, 3, 0.
    f.index = (f.index + 1) % f.udp.size();
    auto& slot = f.udp[f.index];
    // A socket that has served its share is replaced, unless too many retired ones are still open;
    // then it stays in use, which bounds the number of open sockets. The move leaves the slot
    // null, so a new socket is opened just below.
    if (slot && slot->served() >= queries_per_udp_socket && *retired_open_ < max_retired_udp_sockets)
        retire(std::move(slot));
    if (!slot) {
        boost::system::error_code ec;
        auto socket = std::make_shared<udp_socket_t>(io_, v6 ? boost::asio::ip::udp::v6() : boost::asio::ip::udp::v4(),
                                                     options_, ec);
        // The slot is filled only after a successful open, so a failure leaves it null and the
        // next query on it tries again.
        if (ec) {
            boost::asio::post(io_, [query, handler, ec] { handler(query, ec); });
            return;
        }
        slot = std::move(socket);
    }
    auto self = shared_from_this();
    slot->async_query(endpoint, query,
                      [this, self, endpoint, handler](const query_ptr& q, const boost::system::error_code& ec) {
                          // A truncated reply is asked again at the same server over TCP. Without
                          // the fallback option the handler gets the truncated response as a
                          // success.
                          if (!ec && (q->response.flags & FLAG_TC) && options_.tcp_fallback) {
                              async_tcp_query(endpoint, q, handler);
                              return;
                          }
                          handler(q, ec);
                      });
}

void query_manager_t::async_tcp_query(const endpoint_t& endpoint, const query_ptr& query, const handler_t& handler)
{
    if (!enabled(endpoint)) {
        handler(query, sys(ENOPROTOOPT));
        return;
    }
    const boost::asio::ip::tcp::endpoint target(endpoint.address(), endpoint.port());
    auto& cache = family(endpoint.address().is_v6()).tcp;
    auto it = cache.find(target);
    // Used whether or not the connection is still open; a closed one stays cached until it is
    // evicted or the manager is closed.
    if (it != cache.end()) {
        it->second->async_query(query, handler);
        return;
    }
    if (cache.size() > options_.tcp_connections) {
        // A closed connection is the cheapest to give up, as it carries no traffic. Only if the
        // cache is still too large does a random one have to go.
        for (auto c = cache.begin(); c != cache.end(); ++c) {
            if (!c->second->is_open()) {
                cache.erase(c);
                break;
            }
        }
        if (cache.size() > options_.tcp_connections) {
            auto victim = std::next(cache.begin(), static_cast<std::ptrdiff_t>(random_index(cache.size())));
            victim->second->close();
            cache.erase(victim);
        }
    }
    auto connection = std::make_shared<tcp_socket_t>(io_, target, options_);
    cache.emplace(target, connection);
    connection->async_query(query, handler);
}

void query_manager_t::retire(std::shared_ptr<udp_socket_t> socket)
{
    // Counted before retire(), which may call back at once if nothing is pending. The callback
    // holds the shared counter and not the manager, so it stays valid if the manager goes first.
    ++*retired_open_;
    socket->retire([open = retired_open_] { --*open; });
    if (!socket->is_open())
        return;
    // Dropped entries are swept whenever the list has doubled since the
    // last sweep, so the list stays within twice the sockets in use.
    if (retired_.size() >= 2 * retired_pruned_ + 16) {
        // With 10 entries left by the last sweep the next comes at 36, and the first ever at 16.
        std::erase_if(retired_, [](const auto& weak) { return weak.expired(); });
        retired_pruned_ = retired_.size();
    }
    // Held weakly: the list is there for close() to find the sockets and does not keep them alive.
    retired_.push_back(socket);
}

std::shared_ptr<tcp_socket_t> query_manager_t::tcp_connection(const boost::asio::ip::tcp::endpoint& endpoint) const
{
    const auto& cache = family(endpoint.address().is_v6()).tcp;
    auto it = cache.find(endpoint);
    return it == cache.end() ? nullptr : it->second;
}

void query_manager_t::close()
{
    // Slots and cache are emptied but the slots remain, so a later query opens fresh sockets.
    for (family_t* f : {&v4_, &v6_}) {
        f->index = 0;
        for (auto& slot : f->udp) {
            if (slot)
                slot->close();
            slot.reset();
        }
        for (auto& [endpoint, connection] : f->tcp)
            connection->close();
        f->tcp.clear();
    }
    for (const auto& weak : retired_)
        if (auto socket = weak.lock())
            socket->close();
    retired_.clear();
    // The list is empty again, so the next sweep is due at 16 entries.
    retired_pruned_ = 0;
}

} // namespace qz::dns::client
