/*
 * Supplies the rspamd side of a stream frontend: the listening endpoints from the configured
 * socket, a server built on the inventory's services, and the hand-over of the configured rule set
 * to that server.
 */
#include "frontends/rspamd/observer.h"

namespace qd::rspamd {

stream_frontend::listen_endpoints_t observer_traits_t::listen_endpoints(const qz::QuilDConfig& config)
{
    return stream_frontend::make_listen_endpoints(config.rspamd_socket(), "rspamd_socket");
}

std::unique_ptr<server_t> observer_traits_t::make_server(inventory_t& inventory)
{
    return std::make_unique<server_t>(inventory.get_io_service(), inventory.get_config(),
                                      inventory.get_rules_engine());
}

void observer_traits_t::hand_over(server_t& server, const qz::QuilDConfig& config)
{
    server.set_rule_set(config.rspamd_rule_set());
}

} // namespace qd::rspamd
