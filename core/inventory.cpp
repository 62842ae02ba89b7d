/*
 * Builds the daemon around one I/O service, runs it and takes it down again. The constructor
 * creates each component after those passed to it and only then starts the KoraD tie and the
 * signal waits; their handlers wait until the loop is run. SIGHUP goes on to the tie and is waited
 * for again, SIGTERM leaves the loop by an exception. A failed construction and the destructor
 * release the members through the same method.
 */
#include "core/inventory.h"

#include "core/members.h"

#include "framework/error.h"
#include "framework/log.h"

#include <csignal>

namespace qd {

inventory_t::inventory_t(int fd) : sighup_(io_service_), sigterm_(io_service_)
{
    try {
        boost::system::error_code error;
        sighup_.add(SIGHUP, error);
        if (error)
            throw boost::system::system_error(error, "add");
        sigterm_.add(SIGTERM, error);
        if (error)
            throw boost::system::system_error(error, "add");
        // A write to a socket whose peer has gone then fails with an error instead of ending the
        // process.
        std::signal(SIGPIPE, SIG_IGN);

        // Components that take *this see a root object whose later members are still null, so
        // their constructors may store the reference but must not call an accessor of something
        // built below them.
        config_ = std::make_unique<config_t>(*this);
        cemetry_ = std::make_unique<cemetry_t>(io_service_);
        tie_ = std::make_unique<korad::tie_t>(config_.get());
        stat_collector_ = std::make_unique<stat_collector_t>(*this, io_service_, *tie_);
        translations_ = std::make_unique<translations_t>();
        templates_observer_ = std::make_unique<templates::observer_t>(*this, *translations_);
        scan_engine_ = std::make_unique<scan::engine_t>(std::make_shared<ostrel::client_ipc_factory_t>(
            io_service_, [this](ostrel::path_handler_t handler) { tie_->get_ostk_socket(std::move(handler)); }));
        antispam_engine_ =
            std::make_shared<antispam::engine_t>(io_service_, [this](antispam::antispam_t::path_handler_t handler) {
                tie_->get_antispam_socket(std::move(handler));
            });
        kuv_proxy_ = std::make_unique<kuv::proxy_t>(
            kuv::proxy_t::context_t{io_service_, [this]() -> const qz::QuilDConfig& { return config_->config; },
                                    config_->config_updated, shutdown_signal});
        melvid_engine_ = std::make_unique<melvid::engine_t>(
            io_service_, [this](melvid::path_handler_t handler) { tie_->get_melvid_socket(std::move(handler)); },
            shutdown_signal);
        rules_host_ = std::make_unique<rules_host_t>(*this);
        rules_engine_ = std::make_unique<rules::engine_t>(*rules_host_);
        client_observer_ = std::make_unique<client::observer_t>(*this);
        milter_observer_ = std::make_unique<milter::observer_t>(*this);
        spamd_observer_ = std::make_unique<spamd::observer_t>(*this);
        rspamd_observer_ = std::make_unique<rspamd::observer_t>(*this);
        dnsxl_engine_ = dnsxl::engine_t::create({io_service_, config_->config_updated, shutdown_signal,
                                                 [this]() -> const qz::QuilDConfig& { return config_->config; }});
        info_collector_ = std::make_unique<info_collector_t>(*this);

        tie_->start(io_service_, fd);
        wait_sighup();
        wait_sigterm();
    } catch (...) {
        // The members built so far go in reverse order; the shutdown signal
        // is not emitted for a root object that never ran.
        release_members();
        // The destructor does not run when the constructor throws, which is why the release
        // happens here.
        throw;
    }
}

inventory_t::~inventory_t()
{
    shutdown_signal();
    // Reverse order of construction; the signal sets go last with the
    // other value members.
    boost::system::error_code ignored;
    sigterm_.cancel(ignored);
    sighup_.cancel(ignored);
    release_members();
}

// Resetting an empty pointer does nothing, so this also serves a half-built object. The two shared
// pointers, for the DNSxL and anti-spam engines, give up just this reference; an engine held
// elsewhere lives on.
void inventory_t::release_members() noexcept
{
    // Reverse order of construction.
    info_collector_.reset();
    dnsxl_engine_.reset();
    rspamd_observer_.reset();
    spamd_observer_.reset();
    milter_observer_.reset();
    client_observer_.reset();
    rules_engine_.reset();
    rules_host_.reset();
    melvid_engine_.reset();
    kuv_proxy_.reset();
    antispam_engine_.reset();
    scan_engine_.reset();
    templates_observer_.reset();
    translations_.reset();
    stat_collector_.reset();
    tie_.reset();
    cemetry_.reset();
    config_.reset();
}

void inventory_t::run()
{
    boost::system::error_code error;
    io_service_.run(error);
    if (error)
        throw boost::system::system_error(error, "run");
}

void inventory_t::wait_sighup()
{
    sighup_.async_wait([this](const boost::system::error_code& e, int s) { on_sighup(e, s); });
}

void inventory_t::wait_sigterm()
{
    sigterm_.async_wait([this](const boost::system::error_code& e, int s) { on_sigterm(e, s); });
}

void inventory_t::on_sighup(const boost::system::error_code& error, int)
{
    if (error)
        return;
    cf_log_t::log(cf_log_t::Notice, "SIGHUP received, config will be ordered from KoraD");
    tie_->request_config();
    // A wait serves one signal, so it is armed again each time; a SIGHUP arriving in between is
    // queued by the signal set.
    wait_sighup();
}

void inventory_t::on_sigterm(const boost::system::error_code& error, int)
{
    if (error)
        return;
    cf_log_t::log(cf_log_t::Notice, "Termination signal received, exiting...");
    // Thrown as a bare error code, not a std::exception, so the caller of run has to catch that
    // type.
    throw qz::EC_APP_TERMINATED;
}

} // namespace qd
