// The DNSxL engine: hands the DNS block-list conditions a scanner per zone,
// a function that looks a name up under the zone and returns the IPv4
// addresses of the answer.
//
// Every configuration rebuilds the DNS client from the resolv.conf file
// named by `dns_resolver_conf_path` (/etc/resolv.conf when the field is
// absent; only servers of the enabled family,
// IPv4; a file naming none of those falls back to the loopback server);
// a file that cannot be read leaves the engine without a client, in state
// EC_BAD_CONFIG, and every request fails with that code until a later
// configuration succeeds. Before a zone's first scanner is handed out the
// zone is validated with its RFC 5782 test entry 127.0.0.2; a validated
// zone is handed out without DNS traffic for the TTL of that answer, and
// concurrent requests share one validation. `state` and `state_changed`
// are what the engine state collector watches. Everything runs on the
// daemon's I/O thread; after the shutdown signal no handler is called.
#pragma once

#include "error.pb.h"
#include "quild_config.pb.h"

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/system/error_code.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qd::dnsxl {

using addresses_t = std::vector<boost::asio::ip::address_v4>;
using scan_handler_t = std::function<void(const boost::system::error_code&, const addresses_t&)>;
// Looks up `name` "." zone; the handler gets the answer's IN A addresses
// in answer order, the NXDomain code of the DNS category for a name that
// is not listed, or another error code.
using scanner_t = std::function<void(const std::string& name, const scan_handler_t& handler)>;
using scanner_handler_t = std::function<void(const boost::system::error_code&, const scanner_t&)>;

class engine_t : public std::enable_shared_from_this<engine_t> {
public:
    struct opaque_t {};

    // What the engine uses of the root object; every part outlives it.
    struct environment_t {
        boost::asio::io_service& io_service;
        boost::signals2::signal<void()>& config_updated;
        boost::signals2::signal<void()>& shutdown_signal;
        std::function<const qz::QuilDConfig&()> config;
    };

    engine_t(const environment_t& environment, opaque_t);
    ~engine_t();
    engine_t(const engine_t&) = delete;
    engine_t& operator=(const engine_t&) = delete;

    static std::shared_ptr<engine_t> create(const environment_t& environment);

    // The zone's scanner, or an error and an empty scanner: the engine's
    // state while it has no client, the zone's validation error. The
    // handler is called from the I/O service, never from inside the call.
    void async_get_scanner(const std::string& zone, const scanner_handler_t& handler);

    // The health monitor's test hook: only logs.
    void async_check_state();
    void check_state() { async_check_state(); }
    qz::ErrorCode state() const noexcept { return state_; }
    boost::signals2::signal<void()> state_changed;

    class impl_t;

private:
    void reconfigure();
    void on_shutdown();

    environment_t environment_;
    bool shut_down_ = false;
    std::shared_ptr<impl_t> impl_;
    boost::signals2::scoped_connection config_connection_;
    boost::signals2::scoped_connection shutdown_connection_;
    qz::ErrorCode state_ = qz::EC_UNKNOWN_STATE;
};

} // namespace qd::dnsxl
