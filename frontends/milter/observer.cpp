/*
 * Turns the configured socket list into listener endpoints and applies them to one long-lived
 * server. The constructor only subscribes to two signals, so no server exists until the first
 * configuration update arrives. Each update builds the complete endpoint lists before it touches
 * the server, then passes on the rule set and finally the listeners.
 */
#include "frontends/milter/observer.h"

#include "core/config.h"
#include "core/inventory.h"

#include <boost/asio/ip/address.hpp>
#include <boost/system/system_error.hpp>

#include <cerrno>

namespace qd::milter {

listen_endpoints_t make_listen_endpoints(const qz::AnySocketList& sockets)
{
    listen_endpoints_t result;
    for (const qz::AnySocket& socket : sockets.socket()) {
        if (socket.has_local()) {
            if (socket.local().size() > max_local_path)
                throw boost::system::system_error(ENAMETOOLONG, boost::system::system_category(),
                                                  "milter_socket");
            result.local.emplace_back(socket.local());
        } else if (socket.has_ip()) {
            const auto port = static_cast<unsigned short>(socket.ip().port() & 0xffffu);
            boost::system::error_code error;
            auto v6 = boost::asio::ip::make_address_v6(socket.ip().address(), error);
            if (!error) {
                result.ipv6.emplace_back(v6, port);
                continue;
            }
            auto v4 = boost::asio::ip::make_address_v4(socket.ip().address(), error);
            if (error)
                throw boost::system::system_error(EINVAL, boost::system::system_category(), "milter_socket");
            result.ipv4.emplace_back(v4, port);
        } else {
            // Nothing to listen on: refuse rather than guess.
            throw boost::system::system_error(EINVAL, boost::system::system_category(), "milter_socket");
        }
    }
    return result;
}

observer_t::observer_t(inventory_t& inventory) : inventory_(&inventory)
{
    shutdown_connection_ = inventory.shutdown_signal.connect([this] { on_shutdown(); });
    config_connection_ = inventory.get_config().config_updated.connect([this] { on_config_update(); });
}

// Members go in reverse order of declaration, so both connections are cut before server_ is
// destroyed.
observer_t::~observer_t() = default;

void observer_t::on_config_update()
{
    config_t& config = inventory_->get_config();
    listen_endpoints_t wanted = make_listen_endpoints(config.config.milter_socket());
    // Later updates reuse this server, so the rules engine is fetched only once.
    if (!server_)
        server_ = std::make_unique<server_t>(inventory_->get_io_service(), config, inventory_->get_rules_engine());
    server_->set_rule_set(config.config.milter_rule_set());
    server_->configure(std::move(wanted.ipv4), std::move(wanted.ipv6), std::move(wanted.local));
}

void observer_t::on_shutdown()
{
    // Shutdown may come before any configuration, when server_ is still null.
    if (server_)
        server_->stop();
}

} // namespace qd::milter
