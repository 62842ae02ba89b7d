// The child reaper: on every SIGCHLD, reaps all ended children and logs
// each at Info ("Child with pid N terminated with code C" or "... by
// signal S").
#pragma once

#include <boost/asio/io_service.hpp>
#include <boost/asio/signal_set.hpp>

namespace qd {

class cemetry_t {
public:
    // Registers SIGCHLD (failure: system error "add") and starts waiting.
    explicit cemetry_t(boost::asio::io_service& io_service);
    cemetry_t(const cemetry_t&) = delete;
    cemetry_t& operator=(const cemetry_t&) = delete;

    void on_sigchld(const boost::system::error_code& error, int signal);

private:
    void wait();

    boost::asio::signal_set signals_;
};

} // namespace qd
