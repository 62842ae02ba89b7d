// The spamd front end's observer: follows every configuration. At the
// first one it makes the spamd server; at each it hands the server
// `spamd_rule_set` and brings its listeners in line with `spamd_socket`
// (IPv4 TCP, IPv6 TCP and local sockets). At shutdown it stops the server's
// listeners; the server itself lives until the observer is destroyed.
//
// A bad `spamd_socket` entry fails the configuration apply before anything
// is changed (see `stream_frontend::socket_list_traits_t`).
#pragma once

#include "frontends/spamd/server.h"
#include "core/frontend_observers.h"

#include <memory>

namespace qd::spamd {

struct observer_fields_t {
    using server_t = spamd::server_t;
    static constexpr const char* socket_field = "spamd_socket";
    static constexpr auto sockets = &qz::QuilDConfig::spamd_socket;
    static constexpr auto rule_set = &qz::QuilDConfig::spamd_rule_set;
};
using observer_traits_t = stream_frontend::socket_list_traits_t<observer_fields_t>;

class observer_t : public stream_frontend::observer_t<observer_traits_t> {
public:
    explicit observer_t(inventory_t& inventory) : stream_frontend::observer_t<observer_traits_t>(inventory) {}
};

} // namespace qd::spamd
