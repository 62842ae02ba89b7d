// The observers of the front ends: each follows every configuration from
// the root object's start-up to its shutdown.
//
// At each configuration an observer builds the wanted listener lists
// (before anything is changed, so that a bad entry changes nothing), makes
// its server at the first one, hands the server what it copies of the
// configuration (a rule set) and brings its listeners in line. Any
// exception leaves through `on_config_update` and fails the configuration
// apply. At shutdown it stops the server's listeners (local socket files
// are removed); the server and its live connections remain until the
// observer is destroyed.
//
// Traits, one struct per front end:
//   server_t                                 the front end's server
//   listen_endpoints(const qz::QuilDConfig&) the wanted lists; may throw
//   make_server(inventory_t&)                the server, at the first configuration
//   hand_over(server_t&, const qz::QuilDConfig&)  before the listeners change
// `socket_list_traits_t` gives them for a front end that listens on a
// socket-list field and hands its server a rule-set field.
//
// The milter, spamd and rspamd observers listen on `milter_socket`,
// `spamd_socket` and `rspamd_socket` (IPv4 TCP, IPv6 TCP and local sockets)
// and hand their servers `milter_rule_set`, `spamd_rule_set` and
// `rspamd_rule_set`. The native observer keeps the one local listener in
// line with `actual_socket`: absent, the listener (if any) is stopped and
// its socket file removed; present, it listens on that path. A path longer
// than `stream_frontend::max_local_path` bytes throws ENAMETOOLONG before
// anything is changed. Each native request carries its own rule set:
// nothing is handed over.
#pragma once

#include "core/config.h"
#include "core/inventory.h"

#include "frontends/milter/server.h"
#include "frontends/native/server.h"
#include "frontends/rspamd/server.h"
#include "frontends/spamd/server.h"
#include "frontends/stream_frontend/listen_endpoints.h"

#include <boost/signals2/connection.hpp>

#include <memory>

namespace qd {

// A listener that could not start, named for the operator: `e` again (its
// error code kept, so that a permission error still asks for a restart) as
// a `cf_exception_t` whose text begins with the field and the endpoint,
// "milter_socket 127.0.0.1:17025: bind: Address already in use". The
// endpoint is the first wanted one the server does not listen on (the
// server starts them in order and stops at the first failure).
[[noreturn]] void throw_naming_listener(const std::exception& e, const char* field,
                                        const stream_frontend::listen_endpoints_t& wanted,
                                        const net::stream::server_t& server);

template <typename Traits>
class frontend_observer_t {
public:
    using server_type = typename Traits::server_t;

    explicit frontend_observer_t(inventory_t& inventory) : inventory_(&inventory)
    {
        shutdown_connection_ = inventory.shutdown_signal.connect([this] { on_shutdown(); });
        config_connection_ = inventory.get_config().config_updated.connect([this] { on_config_update(); });
    }
    frontend_observer_t(const frontend_observer_t&) = delete;
    frontend_observer_t& operator=(const frontend_observer_t&) = delete;

    void on_config_update()
    {
        const qz::QuilDConfig& config = inventory_->get_config().config;
        stream_frontend::listen_endpoints_t wanted = Traits::listen_endpoints(config);
        if (!server_)
            server_ = Traits::make_server(*inventory_);
        Traits::hand_over(*server_, config);
        try {
            server_->configure(wanted.ipv4, wanted.ipv6, wanted.local);
        } catch (const std::exception& e) {
            throw_naming_listener(e, Traits::socket_field, wanted, *server_);
        }
    }

    void on_shutdown()
    {
        if (server_)
            server_->stop();
    }

    server_type* server() noexcept { return server_.get(); }

private:
    inventory_t* inventory_;
    std::unique_ptr<server_type> server_;
    // Kept so that a signal emitted after the observer is gone calls nothing.
    boost::signals2::scoped_connection shutdown_connection_;
    boost::signals2::scoped_connection config_connection_;
};

// What a milter, spamd or rspamd server reads of the root object, whose
// configuration holder and rules engine outlive every server.
stream_frontend::server_context_t frontend_server_context(inventory_t& inventory);

// The traits of a front end whose listeners come from a `qz::AnySocketList`
// field and whose server copies a rule-set field at every configuration.
// An entry whose address is not an IPv4 or IPv6 address text, a local path
// longer than `max_local_path` bytes, or an entry with neither form throws
// `boost::system::system_error` naming the field, before anything changes.
// `Fields`:
//   server_t                 constructible from a `stream_frontend::server_context_t`
//   socket_field             the socket field's name, for errors
//   sockets, rule_set        the two accessors of qz::QuilDConfig
template <typename Fields>
struct socket_list_traits_t {
    using server_t = typename Fields::server_t;
    static constexpr const char* socket_field = Fields::socket_field;

    static stream_frontend::listen_endpoints_t listen_endpoints(const qz::QuilDConfig& config)
    {
        return stream_frontend::make_listen_endpoints((config.*Fields::sockets)(), Fields::socket_field);
    }
    static std::unique_ptr<server_t> make_server(inventory_t& inventory)
    {
        return std::make_unique<server_t>(frontend_server_context(inventory));
    }
    static void hand_over(server_t& server, const qz::QuilDConfig& config)
    {
        server.set_rule_set((config.*Fields::rule_set)());
    }
};

namespace milter {

struct observer_fields_t {
    using server_t = milter::server_t;
    static constexpr const char* socket_field = "milter_socket";
    static constexpr auto sockets = &qz::QuilDConfig::milter_socket;
    static constexpr auto rule_set = &qz::QuilDConfig::milter_rule_set;
};

class observer_t : public frontend_observer_t<socket_list_traits_t<observer_fields_t>> {
public:
    using frontend_observer_t::frontend_observer_t;
};

} // namespace milter

namespace spamd {

struct observer_fields_t {
    using server_t = spamd::server_t;
    static constexpr const char* socket_field = "spamd_socket";
    static constexpr auto sockets = &qz::QuilDConfig::spamd_socket;
    static constexpr auto rule_set = &qz::QuilDConfig::spamd_rule_set;
};

class observer_t : public frontend_observer_t<socket_list_traits_t<observer_fields_t>> {
public:
    using frontend_observer_t::frontend_observer_t;
};

} // namespace spamd

namespace rspamd {

struct observer_fields_t {
    using server_t = rspamd::server_t;
    static constexpr const char* socket_field = "rspamd_socket";
    static constexpr auto sockets = &qz::QuilDConfig::rspamd_socket;
    static constexpr auto rule_set = &qz::QuilDConfig::rspamd_rule_set;
};

class observer_t : public frontend_observer_t<socket_list_traits_t<observer_fields_t>> {
public:
    using frontend_observer_t::frontend_observer_t;
};

} // namespace rspamd

namespace client {

struct observer_traits_t {
    using server_t = client::server_t;
    static constexpr const char* socket_field = "actual_socket";

    static stream_frontend::listen_endpoints_t listen_endpoints(const qz::QuilDConfig& config);
    static std::unique_ptr<server_t> make_server(inventory_t& inventory);
    static void hand_over(server_t&, const qz::QuilDConfig&) {}
};

class observer_t : public frontend_observer_t<observer_traits_t> {
public:
    using frontend_observer_t::frontend_observer_t;
};

} // namespace client

} // namespace qd
