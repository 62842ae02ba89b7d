// The spamd front end's observer: follows every configuration. At the
// first one it makes the spamd server; at each it hands the server
// `spamd_rule_set` and brings its listeners in line with `spamd_socket`
// (IPv4 TCP, IPv6 TCP and local sockets). At shutdown it stops the server's
// listeners; the server itself lives until the observer is destroyed.
//
// A `spamd_socket` entry whose address is not an IPv4 or IPv6 address
// text, a local path longer than `stream_frontend::max_local_path` bytes,
// or an entry with neither form throws `boost::system::system_error`
// before anything is changed, which fails the configuration apply.
#pragma once

#include "frontends/spamd/server.h"
#include "frontends/stream_frontend/observer.h"

#include <memory>

namespace qd::spamd {

struct observer_traits_t {
    using server_t = spamd::server_t;

    static stream_frontend::listen_endpoints_t listen_endpoints(const qz::QuilDConfig& config);
    static std::unique_ptr<server_t> make_server(inventory_t& inventory);
    static void hand_over(server_t& server, const qz::QuilDConfig& config);
};

class observer_t : public stream_frontend::observer_t<observer_traits_t> {
public:
    explicit observer_t(inventory_t& inventory) : stream_frontend::observer_t<observer_traits_t>(inventory) {}
};

} // namespace qd::spamd
