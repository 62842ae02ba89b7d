// The DNSxL engine's configuration and state; see engine.h.
#include "dnsxl/engine.h"

#include "dnsxl/engine_impl.h"

#include "dns/resolvconf.h"

#include "framework/error.h"
#include "framework/exception_text.h"
#include "framework/log.h"

#include <boost/asio/post.hpp>

namespace qd::dnsxl {

namespace {

const char* const prefix = "DNSXL: ";

// A configuration without `dns_resolver_conf_path` uses the system's file,
// as the C library's resolver does: a daemon that never asks a block list
// need not be configured for one, nor report a broken engine.
const char* const system_resolv_conf = "/etc/resolv.conf";

} // namespace

engine_t::engine_t(const environment_t& environment, opaque_t) : environment_(environment)
{
    config_connection_ = environment_.config_updated.connect([this] { reconfigure(); });
    shutdown_connection_ = environment_.shutdown_signal.connect([this] { on_shutdown(); });
}

engine_t::~engine_t() = default;

std::shared_ptr<engine_t> engine_t::create(const environment_t& environment)
{
    return std::make_shared<engine_t>(environment, opaque_t{});
}

void engine_t::async_check_state() { cf_log_t::log(cf_log_t::Debug, prefix, "start checking state"); }

void engine_t::async_get_scanner(const std::string& zone, const scanner_handler_t& handler)
{
    if (shut_down_)
        return;
    if (impl_) {
        impl_->async_get_scanner(zone, handler);
        return;
    }
    boost::asio::post(environment_.io_service, [self = shared_from_this(), handler, state = state_] {
        if (!self->shut_down_)
            handler(qz::make_error_code(state), scanner_t());
    });
}

void engine_t::reconfigure()
{
    if (shut_down_)
        return;
    const qz::ErrorCode before = state_;
    try {
        qd::dns::resolvconf_t conf;
        const qz::QuilDConfig& config = environment_.config();
        conf.read(config.has_dns_resolver_conf_path() ? config.dns_resolver_conf_path() : system_resolv_conf);

        qz::dns::client::options_t options;
        options.attempts = conf.attempts();
        options.timeout = conf.timeout();

        // Only servers the client can ask: a file naming servers of a
        // switched-off family alone would leave a client that fails every
        // query while the engine reports itself healthy.
        auto servers = qz::dns::client::ns_set_t::make();
        for (const auto& address : conf.usable_servers(options.ipv4, options.ipv6)) {
            cf_log_t::log(cf_log_t::Debug, prefix, "name-server: ", address.to_string());
            servers->add(address, 53);
        }
        cf_log_t::log(cf_log_t::Debug, prefix, "attempts: ", conf.attempts());
        cf_log_t::log(cf_log_t::Debug, prefix, "timeout: ", conf.timeout(), " S");

        auto manager = qz::dns::client::query_manager_t::make(environment_.io_service, options);
        impl_ = std::make_shared<impl_t>(environment_.io_service, environment_.shutdown_signal, manager, servers);
        state_ = qz::EC_OK;
    } catch (const std::exception& e) {
        cf_log_t::log(cf_log_t::Error, prefix, exception_text(e));
        impl_.reset();
        state_ = qz::EC_BAD_CONFIG;
    }
    if (state_ != before)
        state_changed();
}

void engine_t::on_shutdown()
{
    shut_down_ = true;
    config_connection_.disconnect();
    shutdown_connection_.disconnect();
}

} // namespace qd::dnsxl
