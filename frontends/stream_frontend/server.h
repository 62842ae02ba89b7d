// The server of a front end whose connections each get one protocol client
// (milter, spamd, rspamd): the listeners of the stream layer, the front
// end's current rule set and the set of live clients.
//
// For each accepted socket it makes, through the front end's traits, the
// stream connection, the protocol endpoint on it, the scan options from the
// front end's seven scan fields as they stand, a processor for the front
// end's interface and the client (which copies the rule set); it sets the
// client's `block_unchecked` from the front end's field, keeps the client
// in the set and starts it with a callback that takes it out again when it
// stops. So a connection keeps the rule set, scan options and processor
// current when it was accepted; only `block_unchecked` follows later
// configurations, pushed into every live client after each one.
//
// The destructor stops the endpoint of every client still in the set (the
// connection is closed; an exception ends the loop and is swallowed). A
// client that stops after the server is gone finds no set to leave.
//
// A connection idle for the front end's time-out, silent for the first-
// command time-out after its connect, or with its request head still
// incomplete after the head time-out (see net/connection.h), is logged once
// per burst, its client stopped without a reply and taken out of the set;
// the cap on connections is the stream layer's (net/server.h), and every
// connection joins its idle order: one that gives way to a new connection
// at the cap is stopped and taken out of the set the same way. The clients
// log the errors that end their connections through the server's error log
// (net/server.h), naming the peer. A request endpoint's connection whose
// peer resets after ending its sending side stops its client at once
// (peer_watch.h), as a read error would before.
//
// Traits, one struct per front end:
//   client_t, endpoint_t          the protocol client and endpoint types
//   name                          the server's name in log lines
//   idle_timeout                  see net/connection_limits.h
//   interface                     the processor interface
//   scan_fields                   the configuration's seven scan fields
//   block_unchecked               the configuration's block_unchecked getter
//   make_client(io, endpoint, processor, rules, options)   rules: the shared rule set
//   stop_endpoint(client)         closes the client's connection
#pragma once

#include "frontends/stream_frontend/budget_share.h"
#include "frontends/stream_frontend/peer_watch.h"
#include "frontends/stream_frontend/scan_options.h"
#include "framework/log.h"
#include "net/connection.h"
#include "net/server.h"
#include "rules/engine.h"
#include "rules/configured_rule_set.h"
#include "rules/task.h"

#include "quild_config.pb.h"
#include "rules.pb.h"

#include <boost/asio/io_service.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>

#include <functional>
#include <memory>
#include <set>

namespace qd::stream_frontend {

// What a front end's server reads of the daemon: the I/O service, the
// configuration in force (read at every use, never copied), the signal
// emitted after each applied configuration, and the rules processors.
// The daemon's core builds it from its configuration holder and rules
// engine (core/frontend_observers.h); tests build it from a configuration of
// their own and a scripted processor.
struct server_context_t {
    using processor_t = rules::engine_t::processor_t;

    boost::asio::io_service& io_service;
    const qz::QuilDConfig& config;
    boost::signals2::signal<void()>& config_updated;
    // A processor for the given front end.
    std::function<processor_t(frontend_kind_t kind)> create_processor;
};

template <typename Traits>
class server_t : public net::stream::server_t {
public:
    using client_t = typename Traits::client_t;
    using clients_t = std::set<std::shared_ptr<client_t>>;

    explicit server_t(const server_context_t& context)
        : net::stream::server_t(context.io_service, Traits::name), context_(context),
          clients_(std::make_shared<clients_t>())
    {
        set_limits({limits().max_connections, Traits::idle_timeout});
        lease_below_from_daemon_budget();
        config_connection_ = context_.config_updated.connect([this] { push_block_unchecked(); });
    }

    ~server_t() override
    {
        // Taken out first: a client whose stop calls back cannot change the
        // set under this loop.
        clients_t clients;
        clients.swap(*clients_);
        try {
            for (const auto& client : clients)
                Traits::stop_endpoint(*client);
        } catch (...) {
        }
        config_connection_.disconnect();
    }

    // Shared by the clients made from now on; clients made before keep the
    // one they started with.
    void set_rule_set(const qz::RuleSet& rules) { rule_set_ = rules::configured_rule_set(rules); }
    const qz::RuleSet& rule_set() const noexcept { return *rule_set_; }
    std::size_t client_count() const noexcept { return clients_->size(); }

    // The entry of every connection, once the stream layer has admitted it
    // under its cap (net/server.h); `run_client` does the rest.
    void accept_client(const std::shared_ptr<tcp_socket_t>& socket) override { run_client(socket); }
    void accept_client(const std::shared_ptr<local_socket_t>& socket) override { run_client(socket); }

private:
    // Accepting a connection, step by step: the stream connection and the
    // front end's endpoint on it; the scan options and a processor from the
    // configuration in force and the client over them with the current rule
    // set; its block_unchecked and error log; the live set; the first-command
    // and idle time-outs and the idle order, each closing the client without
    // a reply; then the client starts, and its stop takes it out of the set.
    template <typename Socket>
    void run_client(const std::shared_ptr<Socket>& socket)
    {
        using protocol_t = typename Socket::protocol_type;
        auto connection = std::make_shared<net::stream::connection_t<protocol_t>>(socket);
        auto endpoint = std::make_shared<typename Traits::endpoint_t>(connection);
        std::weak_ptr<typename Traits::endpoint_t> weak_endpoint = endpoint;
        const qz::QuilDConfig& config = context_.config;
        const ot::ScanOptions options = make_scan_options(config, Traits::scan_fields);
        auto client = Traits::make_client(context_.io_service, std::move(endpoint),
                                          context_.create_processor(Traits::interface), rule_set_, options);
        client->set_block_unchecked((config.*Traits::block_unchecked)());
        client->set_error_log(connection_error_log());
        clients_->insert(client);
        std::weak_ptr<clients_t> clients = clients_;
        std::weak_ptr<client_t> weak_client = client;
        std::weak_ptr<net::stream::connection_t<protocol_t>> weak_connection = connection;
        // The set lives as long as the server: a server that is gone is
        // not called.
        const auto close_client = [clients, weak_client] {
            const auto set = clients.lock();
            const auto idle = weak_client.lock();
            if (!set || !idle)
                return false;
            Traits::stop_endpoint(*idle);
            set->erase(idle);
            return true;
        };
        // One callback for every way of closing without a reply; the
        // eviction is logged where it is decided (net/server.h).
        connection->set_quiet_close([this, close_client, weak_connection](net::stream::quiet_close_t reason) {
            if (reason == net::stream::quiet_close_t::evicted) {
                close_client();
                return;
            }
            const auto connection = weak_connection.lock();
            const std::string peer = connection ? connection->peer() : std::string("?");
            if (!close_client())
                return;
            if (reason == net::stream::quiet_close_t::silent)
                note_silent_close(peer);
            else if (reason == net::stream::quiet_close_t::slow_head)
                note_slow_head_close(peer);
            else
                note_idle_close(peer);
        });
        connection->set_first_command_timeout(limits().first_command_timeout, nullptr);
        connection->set_write_stall_timeout(limits().write_stall_timeout);
        connection->set_head_timeout(limits().head_timeout, nullptr);
        connection->set_idle_timeout(limits().idle_timeout, nullptr);
        connection->join_idle_order(idle_order(), nullptr);
        watch_half_closed(weak_endpoint, socket, close_client);
        client->start([clients](std::shared_ptr<client_t> stopped) {
            if (auto set = clients.lock())
                set->erase(stopped);
        });
    }

    // A request endpoint answers on the half-closed connection: from the
    // peer's end of file on, a peer that resets (or hangs up) is seen at
    // once and its client stopped, which withdraws its processing with the
    // sibling requests and the budget it holds.
    template <typename Endpoint, typename Socket, typename Close>
    static void watch_half_closed(const std::weak_ptr<Endpoint>& weak_endpoint, const std::shared_ptr<Socket>& socket,
                                  const Close& close_client)
    {
        if constexpr (requires(Endpoint & e) { e.on_read_end(std::function<void()>()); }) {
            const auto endpoint = weak_endpoint.lock();
            if (!endpoint)
                return;
            std::weak_ptr<Socket> weak_socket = socket;
            endpoint->on_read_end([weak_socket, close_client] {
                const auto socket = weak_socket.lock();
                if (!socket)
                    return;
                watch_peer_gone(socket, [close_client] {
                    if (close_client())
                        cf_log_t::log(cf_log_t::Debug, Traits::name, " server: peer gone, request withdrawn");
                });
            });
        }
    }

    void push_block_unchecked()
    {
        const bool block = (context_.config.*Traits::block_unchecked)();
        for (const auto& client : *clients_)
            client->set_block_unchecked(block);
    }

    server_context_t context_;
    rules::shared_rule_set_t rule_set_ = std::make_shared<const qz::RuleSet>();
    std::shared_ptr<clients_t> clients_;
    boost::signals2::scoped_connection config_connection_;
};

} // namespace qd::stream_frontend
