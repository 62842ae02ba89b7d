#include "core/frontend_observers.h"

namespace qd {

stream_frontend::server_context_t frontend_server_context(inventory_t& inventory)
{
    config_t& config = inventory.get_config();
    rules::engine_t& rules_engine = inventory.get_rules_engine();
    return stream_frontend::server_context_t{
        inventory.get_io_service(), config.config, config.config_updated,
        [&rules_engine](int interface) { return rules_engine.create_processor(interface); }};
}

} // namespace qd

namespace qd::client {

stream_frontend::listen_endpoints_t observer_traits_t::listen_endpoints(const qz::QuilDConfig& config)
{
    if (!config.has_actual_socket())
        return {};
    return stream_frontend::make_local_endpoint(config.actual_socket(), "actual_socket");
}

std::unique_ptr<server_t> observer_traits_t::make_server(inventory_t& inventory)
{
    return std::make_unique<server_t>(inventory.get_io_service(), inventory.get_rules_engine());
}

} // namespace qd::client
