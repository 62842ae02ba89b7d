// The daemon's root object and service locator, built by the process entry
// on the inherited, connected socket to KoraD.
//
// It owns the one I/O service and every engine, client, collector and
// front-end observer, created in a fixed order (configuration holder, child
// reaper, KoraD tie, statistics collector, translations, templates
// observer, scan engine, anti-spam engine, URL-category proxy, MelviD
// engine, rules engine, the native, milter, spamd and rspamd observers,
// DNSxL engine, info collector) and destroyed in the reverse order after
// `shutdown_signal` has been emitted. The constructor then starts the
// KoraD tie (which asks for the configuration) and arms the SIGHUP and
// SIGTERM waits; SIGPIPE is ignored. SIGHUP asks KoraD for the
// configuration again; SIGTERM throws EC_APP_TERMINATED out of `run`.
// Components reach each other through the accessors, none of which creates
// anything.
#pragma once

#include "repack/translations.h"

#include <boost/asio/io_service.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/signals2/signal.hpp>

#include <memory>

namespace qd {

class config_t;
class cemetry_t;
class stat_collector_t;
class info_collector_t;
class rules_host_t;
namespace korad {
class tie_t;
}
namespace templates {
class observer_t;
}
namespace scan {
class engine_t;
}
namespace antispam {
class engine_t;
}
namespace kuv {
class proxy_t;
}
namespace melvid {
class engine_t;
}
namespace rules {
class engine_t;
}
namespace client {
class observer_t;
}
namespace milter {
class observer_t;
}
namespace spamd {
class observer_t;
}
namespace rspamd {
class observer_t;
}
namespace dnsxl {
class engine_t;
}

class inventory_t {
public:
    explicit inventory_t(int fd);
    ~inventory_t();
    inventory_t(const inventory_t&) = delete;
    inventory_t& operator=(const inventory_t&) = delete;

    // Runs the I/O service until it has no more work or a handler throws;
    // handlers' exceptions pass through unchanged.
    void run();

    boost::asio::io_service& get_io_service() { return io_service_; }
    config_t& get_config() { return *config_; }
    korad::tie_t& get_tie() { return *tie_; }
    stat_collector_t& get_stat_collector() { return *stat_collector_; }
    translations_t& get_translations() { return *translations_; }
    scan::engine_t& get_scan_engine() { return *scan_engine_; }
    antispam::engine_t& get_antispam_engine() { return *antispam_engine_; }
    kuv::proxy_t& get_kuv_proxy() { return *kuv_proxy_; }
    melvid::engine_t& get_melvid_engine() { return *melvid_engine_; }
    rules::engine_t& get_rules_engine() { return *rules_engine_; }
    dnsxl::engine_t& get_dnsxl_engine() { return *dnsxl_engine_; }
    info_collector_t& get_info_collector() { return *info_collector_; }
    templates::observer_t& get_templates_observer() { return *templates_observer_; }

    // Emitted first by the destructor; slots run in the order of connection.
    boost::signals2::signal<void()> shutdown_signal;

    void on_sighup(const boost::system::error_code& error, int signal);
    void on_sigterm(const boost::system::error_code& error, int signal);

private:
    // Destroys the members in reverse order of construction.
    void release_members() noexcept;
    void wait_sighup();
    void wait_sigterm();

    // One thread runs the loop, and other threads only post to it (the
    // worker pool's and the category engine's results): the sockets' and
    // timers' operations need no lock of their own.
    boost::asio::io_service io_service_{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO};
    std::unique_ptr<config_t> config_;
    std::unique_ptr<cemetry_t> cemetry_;
    std::unique_ptr<korad::tie_t> tie_;
    std::unique_ptr<stat_collector_t> stat_collector_;
    std::unique_ptr<translations_t> translations_;
    std::unique_ptr<templates::observer_t> templates_observer_;
    std::unique_ptr<scan::engine_t> scan_engine_;
    std::shared_ptr<antispam::engine_t> antispam_engine_;
    std::unique_ptr<kuv::proxy_t> kuv_proxy_;
    std::unique_ptr<melvid::engine_t> melvid_engine_;
    // What the rules engine reaches of the root object.
    std::unique_ptr<rules_host_t> rules_host_;
    std::unique_ptr<rules::engine_t> rules_engine_;
    std::unique_ptr<client::observer_t> client_observer_;
    std::unique_ptr<milter::observer_t> milter_observer_;
    std::unique_ptr<spamd::observer_t> spamd_observer_;
    std::unique_ptr<rspamd::observer_t> rspamd_observer_;
    std::shared_ptr<dnsxl::engine_t> dnsxl_engine_;
    std::unique_ptr<info_collector_t> info_collector_;
    boost::asio::signal_set sighup_;
    boost::asio::signal_set sigterm_;
};

} // namespace qd
