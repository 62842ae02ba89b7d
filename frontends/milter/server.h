// The milter server: turns every accepted MTA connection into one milter
// client (a stream connection, the milter endpoint on it and the client
// with the current scan options, rule set and a milter rules processor).
//
// The live clients are kept in a set until they stop. A connection keeps
// the rule set, scan options and processor current when it was accepted;
// only `milter_block_unchecked` follows later configurations, pushed into
// every live client by the configuration hook.
#pragma once

#include "frontends/milter/client.h"
#include "net/server.h"

#include "rules.pb.h"

#include <boost/asio/io_service.hpp>
#include <boost/signals2/connection.hpp>

#include <memory>
#include <set>

namespace qd {
class config_t;
}

namespace qd::milter {

class server_t : public net::stream::server_t {
public:
    server_t(boost::asio::io_service& io_service, config_t& config, rules::engine_t& rules_engine);
    ~server_t() override;

    void set_rule_set(const qz::RuleSet& rules);

    void accept_client(const std::shared_ptr<tcp_socket_t>& socket) override;
    void accept_client(const std::shared_ptr<local_socket_t>& socket) override;

    std::size_t client_count() const noexcept { return clients_.size(); }

private:
    template <typename Socket>
    void run_client(const std::shared_ptr<Socket>& socket);
    void on_config_update();

    boost::asio::io_service& io_service_;
    config_t& config_;
    rules::engine_t& rules_engine_;
    qz::RuleSet rule_set_;
    std::set<std::shared_ptr<client_t>> clients_;
    boost::signals2::scoped_connection config_connection_;
};

} // namespace qd::milter
