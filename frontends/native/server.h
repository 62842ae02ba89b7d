// The native server: listens on the one local socket of `actual_socket` and
// starts one native client on each accepted connection, with a processor
// for the native interface. The client is held by nobody here: it lives on
// through its own pending operations and ends with its link. Each request
// carries its own rule set and scan options, so the server copies nothing
// of the configuration. Each link joins the server's idle order, so that
// at the cap the connection that has made least progress, idle longest,
// gives way to a new one (net/server.h), and is closed when it sends
// nothing within the first-command time-out.
//
// The native front end never listens on TCP; a TCP socket reaching
// `accept_client` is a broken invariant and throws EC_INVALID_STATE
// ("native server").
#pragma once

#include "net/server.h"
#include "rules/engine.h"

#include <boost/asio/io_service.hpp>

namespace qd::client {

class server_t : public net::stream::server_t {
public:
    server_t(boost::asio::io_service& io_service, rules::engine_t& rules_engine);

    void accept_client(const std::shared_ptr<tcp_socket_t>& socket) override;
    void accept_client(const std::shared_ptr<local_socket_t>& socket) override;

private:
    rules::engine_t& rules_engine_;
};

} // namespace qd::client
