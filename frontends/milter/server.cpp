/*
 * Accepts milter connections over TCP or local sockets and runs one client on each. Both kinds of
 * socket go through the same template, which stacks a stream connection, an endpoint and a client,
 * and fills the client's scan options from the configuration at that moment. The server owns the
 * running clients through a set, and each leaves it through its stop callback. A configuration
 * signal updates the clients that are already running.
 */
#include "frontends/milter/server.h"

#include "core/config.h"
#include "net/connection.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

namespace qd::milter {

namespace {
constexpr int milter_interface = 1;
}

server_t::server_t(boost::asio::io_service& io_service, config_t& config, rules::engine_t& rules_engine)
    : net::stream::server_t(io_service, "milter"), io_service_(io_service), config_(config),
      rules_engine_(rules_engine)
{
    config_connection_ = config_.config_updated.connect([this] { on_config_update(); });
}

server_t::~server_t()
{
    try {
        for (const auto& client : clients_)
            client->stop_endpoint();
    } catch (...) {
    }
    config_connection_.disconnect();
}

void server_t::set_rule_set(const qz::RuleSet& rules)
{
    // Replaces the whole stored set; it is handed to clients accepted from now on, and running
    // ones are not told.
    rule_set_.CopyFrom(rules);
}

void server_t::accept_client(const std::shared_ptr<tcp_socket_t>& socket)
{
    run_client(socket);
}

void server_t::accept_client(const std::shared_ptr<local_socket_t>& socket)
{
    run_client(socket);
}

void server_t::on_config_update()
{
    // Only this flag reaches running clients; the scan limits stay as run_client() read them.
    const bool block = config_.config.milter_block_unchecked();
    for (const auto& client : clients_)
        client->set_block_unchecked(block);
}

template <typename Socket>
void server_t::run_client(const std::shared_ptr<Socket>& socket)
{
    using protocol_t = typename Socket::protocol_type;
    auto connection = std::make_shared<net::stream::connection_t<protocol_t>>(socket);
    auto endpoint = std::make_shared<ipc_t>(connection);

    const qz::QuilDConfig& config = config_.config;
    ot::ScanOptions options;
    options.set_scan_timeout_ms(config.milter_scan_timeout());
    options.set_heuristic_analysis(config.milter_heuristic_analysis());
    options.set_packer_max_level(config.milter_packer_max_level());
    options.set_archive_max_level(config.milter_archive_max_level());
    options.set_mail_max_level(config.milter_mail_max_level());
    options.set_container_max_level(config.milter_container_max_level());
    options.set_max_compression_ratio(config.milter_max_compression_ratio());

    auto client = std::make_shared<client_t>(io_service_, endpoint, rules_engine_.create_processor(milter_interface),
                                             rule_set_, options);
    client->set_block_unchecked(config.milter_block_unchecked());
    // Inserted before start(), so the stop callback finds the client in the set whenever it runs.
    // The callback captures the bare server pointer, so it must not run once the server is gone.
    clients_.insert(client);
    client->start([this](std::shared_ptr<client_t> stopped) { clients_.erase(stopped); });
}

template void server_t::run_client(const std::shared_ptr<tcp_socket_t>&);
template void server_t::run_client(const std::shared_ptr<local_socket_t>&);

} // namespace qd::milter
