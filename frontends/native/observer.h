// The native front end's observer: follows every configuration. At the
// first one it makes the native server; at each it brings the one local
// listener in line with `actual_socket`: absent, the listener (if any) is
// stopped and its socket file removed; present, it listens on that path.
// A path longer than `stream_frontend::max_local_path` bytes throws
// ENAMETOOLONG before anything is changed, which fails the configuration
// apply. At shutdown it stops the listener; the server itself lives until
// the observer is destroyed.
#pragma once

#include "frontends/native/server.h"
#include "core/frontend_observers.h"

#include <memory>

namespace qd::client {

struct observer_traits_t {
    using server_t = client::server_t;

    static stream_frontend::listen_endpoints_t listen_endpoints(const qz::QuilDConfig& config);
    static std::unique_ptr<server_t> make_server(inventory_t& inventory);
    // Each request carries its own rule set: nothing to hand over.
    static void hand_over(server_t&, const qz::QuilDConfig&) {}
};

class observer_t : public stream_frontend::observer_t<observer_traits_t> {
public:
    explicit observer_t(inventory_t& inventory) : stream_frontend::observer_t<observer_traits_t>(inventory) {}
};

} // namespace qd::client
