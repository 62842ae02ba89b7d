// The milter front end's observer: follows every configuration. At the
// first one it makes the milter server; at each it hands the server the
// milter rule set and brings its listeners in line with `milter_socket`
// (IPv4 TCP, IPv6 TCP and local sockets). At shutdown it stops the server's
// listeners; the server itself lives until the observer is destroyed.
//
// A `milter_socket` entry whose address is not an IPv4 or IPv6 address
// text, a local path longer than `max_local_path` bytes, or an entry with
// neither form throws `boost::system::system_error` before anything is
// changed, which fails the configuration apply.
#pragma once

#include "frontends/milter/server.h"

#include "list.pb.h"

#include <boost/signals2/connection.hpp>

#include <cstddef>
#include <memory>
#include <vector>

namespace qd {
class inventory_t;
}

namespace qd::milter {

// The three listener groups wanted by a `milter_socket` list.
struct listen_endpoints_t {
    std::vector<net::stream::server_t::tcp_endpoint_t> ipv4;
    std::vector<net::stream::server_t::tcp_endpoint_t> ipv6;
    std::vector<net::stream::server_t::local_endpoint_t> local;
};

// The longest local socket path (the address's path field less its NUL).
constexpr std::size_t max_local_path = 103;

// Throws boost::system::system_error (EINVAL, ENAMETOOLONG) on a bad entry.
listen_endpoints_t make_listen_endpoints(const qz::AnySocketList& sockets);

class observer_t {
public:
    explicit observer_t(inventory_t& inventory);
    ~observer_t();
    observer_t(const observer_t&) = delete;
    observer_t& operator=(const observer_t&) = delete;

    void on_config_update();
    void on_shutdown();

    server_t* server() noexcept { return server_.get(); }

private:
    inventory_t* inventory_;
    std::unique_ptr<server_t> server_;
    // Kept so that a signal emitted after the observer is gone calls nothing.
    boost::signals2::scoped_connection shutdown_connection_;
    boost::signals2::scoped_connection config_connection_;
};

} // namespace qd::milter
