/*
 * Names the listener behind a failed start and gathers what the front ends' servers are built
 * from. After a failure the wanted lists are compared with the endpoints the server reports, IPv4
 * first, then IPv6, then local, and the first gap goes into the rethrown error's text. The native
 * front end gets its listener list here from a single socket path.
 */
#include "core/frontend_observers.h"

#include "framework/error.h"
#include "framework/exception_text.h"
#include "net/endpoint_text.h"

#include <algorithm>

namespace qd {

namespace {

// The first of `wanted` (in the server's order) that `listening` lacks.
template <typename Endpoint>
const Endpoint* first_missing(std::vector<Endpoint> wanted, const std::vector<Endpoint>& listening,
                              std::vector<Endpoint>& holder)
{
    // Without the sort, an entry the server never got to could be named in place of the one that
    // failed.
    std::sort(wanted.begin(), wanted.end());
    // The result points into `holder`, so the caller must keep that vector alive and unchanged
    // while it uses the pointer.
    holder = std::move(wanted);
    for (const Endpoint& endpoint : holder)
        if (std::find(listening.begin(), listening.end(), endpoint) == listening.end())
            return &endpoint;
    return nullptr;
}

std::string failed_endpoint_text(const stream_frontend::listen_endpoints_t& wanted, const net::stream::server_t& server)
{
    using net::stream::endpoint_text;
    std::vector<net::stream::server_t::tcp_endpoint_t> tcp;
    if (const auto* endpoint = first_missing(wanted.ipv4, server.ipv4_endpoints(), tcp))
        return endpoint_text(*endpoint);
    // `tcp` can be refilled here: the IPv4 search found nothing, so no pointer into it is in use.
    if (const auto* endpoint = first_missing(wanted.ipv6, server.ipv6_endpoints(), tcp))
        return endpoint_text(*endpoint);
    std::vector<net::stream::server_t::local_endpoint_t> local;
    if (const auto* endpoint = first_missing(wanted.local, server.local_endpoints(), local))
        return endpoint_text(*endpoint);
    // Nothing is missing, so the error text carries the field alone.
    return {};
}

} // namespace

void throw_naming_listener(const std::exception& e, const char* field,
                           const stream_frontend::listen_endpoints_t& wanted, const net::stream::server_t& server)
{
    std::string where = field;
    const std::string endpoint = failed_endpoint_text(wanted, server);
    if (!endpoint.empty())
        where += " " + endpoint;
    throw cf_exception_t(exception_to_error_code(&e), where + ": " + exception_text(e));
}

stream_frontend::server_context_t frontend_server_context(inventory_t& inventory)
{
    config_t& config = inventory.get_config();
    rules::engine_t& rules_engine = inventory.get_rules_engine();
    // The lambda keeps a reference to the engine, which must therefore outlive the context and its
    // copies.
    return stream_frontend::server_context_t{
        inventory.get_io_service(), config.config, config.config_updated,
        [&rules_engine](frontend_kind_t kind) { return rules_engine.create_processor(kind); }};
}

} // namespace qd

namespace qd::client {

stream_frontend::listen_endpoints_t observer_traits_t::listen_endpoints(const qz::QuilDConfig& config)
{
    // The empty lists still reach `configure`, which is how a removed path stops the listener.
    if (!config.has_actual_socket())
        return {};
    return stream_frontend::make_local_endpoint(config.actual_socket(), "actual_socket");
}

std::unique_ptr<server_t> observer_traits_t::make_server(inventory_t& inventory)
{
    return std::make_unique<server_t>(inventory.get_io_service(), inventory.get_rules_engine());
}

} // namespace qd::client
