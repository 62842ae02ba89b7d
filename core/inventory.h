// The daemon's root object, built by the process entry on the inherited,
// connected socket to KoraD.
//
// This is the minimal form: the one I/O service, the shutdown signal, the
// SIGHUP and SIGTERM watchers (SIGPIPE ignored) and the link to KoraD, which
// asks for the configuration once it is up. SIGTERM throws
// EC_APP_TERMINATED out of `run`; a lost KoraD link throws a system error
// EC_MONITOR_IPC_ERROR "KoraD tie".
#pragma once

#include <boost/asio/io_service.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/signals2/signal.hpp>

#include <memory>

namespace qd {

class monitor_link_t;

class inventory_t {
public:
    explicit inventory_t(int fd);
    ~inventory_t();
    inventory_t(const inventory_t&) = delete;
    inventory_t& operator=(const inventory_t&) = delete;

    // Runs the I/O service until it has no more work or a handler throws.
    void run();

    boost::asio::io_service& get_io_service() { return io_service_; }

    // Emitted first by the destructor.
    boost::signals2::signal<void()> shutdown_signal;

private:
    void on_sighup(const boost::system::error_code& error, int signal);
    void on_sigterm(const boost::system::error_code& error, int signal);

    boost::asio::io_service io_service_;
    std::shared_ptr<monitor_link_t> tie_;
    boost::asio::signal_set sighup_;
    boost::asio::signal_set sigterm_;
};

} // namespace qd
