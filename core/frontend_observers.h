// The observer of one front end: follows every configuration from the
// root object's start-up to its shutdown.
//
// At each configuration it builds the wanted listener lists (before
// anything is changed, so that a bad entry changes nothing), makes the
// server at the first one, hands the server what it copies of the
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
#pragma once

#include "frontends/stream_frontend/listen_endpoints.h"

#include "core/config.h"
#include "core/inventory.h"

#include <boost/signals2/connection.hpp>

#include <memory>

namespace qd::stream_frontend {

template <typename Traits>
class observer_t {
public:
    using server_type = typename Traits::server_t;

    explicit observer_t(inventory_t& inventory) : inventory_(&inventory)
    {
        shutdown_connection_ = inventory.shutdown_signal.connect([this] { on_shutdown(); });
        config_connection_ = inventory.get_config().config_updated.connect([this] { on_config_update(); });
    }
    observer_t(const observer_t&) = delete;
    observer_t& operator=(const observer_t&) = delete;

    void on_config_update()
    {
        const qz::QuilDConfig& config = inventory_->get_config().config;
        listen_endpoints_t wanted = Traits::listen_endpoints(config);
        if (!server_)
            server_ = Traits::make_server(*inventory_);
        Traits::hand_over(*server_, config);
        server_->configure(std::move(wanted.ipv4), std::move(wanted.ipv6), std::move(wanted.local));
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

// The traits of a front end whose listeners come from a `qz::AnySocketList`
// field and whose server copies a rule-set field at every configuration.
// An entry whose address is not an IPv4 or IPv6 address text, a local path
// longer than `max_local_path` bytes, or an entry with neither form throws
// `boost::system::system_error` naming the field, before anything changes.
// `Fields`:
//   server_t                 constructible from (io_service, config_t&, rules::engine_t&)
//   socket_field             the socket field's name, for errors
//   sockets, rule_set        the two accessors of qz::QuilDConfig
template <typename Fields>
struct socket_list_traits_t {
    using server_t = typename Fields::server_t;

    static listen_endpoints_t listen_endpoints(const qz::QuilDConfig& config)
    {
        return make_listen_endpoints((config.*Fields::sockets)(), Fields::socket_field);
    }
    static std::unique_ptr<server_t> make_server(inventory_t& inventory)
    {
        return std::make_unique<server_t>(inventory.get_io_service(), inventory.get_config(),
                                          inventory.get_rules_engine());
    }
    static void hand_over(server_t& server, const qz::QuilDConfig& config)
    {
        server.set_rule_set((config.*Fields::rule_set)());
    }
};

} // namespace qd::stream_frontend
