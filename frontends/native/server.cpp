/*
 * Turns each accepted local connection into a client that has its own processor from the shared
 * rules engine, and refuses TCP sockets by throwing.
 */
#include "frontends/native/server.h"

#include "frontends/native/client.h"
#include "frontends/stream_frontend/budget_share.h"

#include "framework/error.h"

#include <boost/system/system_error.hpp>

namespace qd::client {

server_t::server_t(boost::asio::io_service& io_service, rules::engine_t& rules_engine)
    : net::stream::server_t(io_service, "native"), rules_engine_(rules_engine)
{
    stream_frontend::lease_below_from_daemon_budget();
}

void server_t::accept_client(const std::shared_ptr<tcp_socket_t>&)
{
    throw boost::system::system_error(qz::make_error_code(qz::EC_INVALID_STATE), "native server");
}

void server_t::accept_client(const std::shared_ptr<local_socket_t>& socket)
{
    const auto client = std::make_shared<client_t>(rules_engine_.create_processor(frontend_kind_t::native));
    // Set before start() so that the limit is already in place when the client begins to serve the
    // socket.
    client->set_first_command_timeout(limits().first_command_timeout);
    client->start(socket);
    client->join_idle_order(idle_order());
}

} // namespace qd::client
