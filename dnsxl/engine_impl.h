// One configuration's DNS client and zones; see engine.h. Scanners and
// pending queries hold the implementation, so it outlives a newer
// configuration for as long as they run, still with its own servers.
#pragma once

#include "dnsxl/engine.h"

#include "dns/client.h"
#include "dns/query_manager.h"

#include <chrono>
#include <map>

namespace qd::dnsxl {

struct scanner_entry_t {
    // Validated while the clock is before it; a new entry starts expired.
    std::chrono::steady_clock::time_point expires;
    // Handlers waiting for the running validation (none: not validating).
    std::vector<scanner_handler_t> waiting;
};

class engine_t::impl_t : public std::enable_shared_from_this<impl_t> {
public:
    using resolve_completion_t =
        std::function<void(const qz::dns::client::query_ptr&, const boost::system::error_code&)>;

    impl_t(boost::asio::io_service& io_service, boost::signals2::signal<void()>& shutdown_signal,
           std::shared_ptr<qz::dns::client::query_manager_t> manager,
           std::shared_ptr<qz::dns::client::ns_set_t> servers);
    ~impl_t();

    void async_get_scanner(const std::string& zone, const scanner_handler_t& handler);

    // Test access.
    const qz::dns::client::ns_set_t& servers() const { return *servers_; }
    const qz::dns::client::options_t& options() const { return manager_->options(); }

private:
    using entry_ptr = std::shared_ptr<scanner_entry_t>;

    void start_validation(const std::string& zone, const entry_ptr& entry, const scanner_handler_t& handler);
    void on_validated(const std::string& zone, const entry_ptr& entry, const qz::dns::client::query_ptr& query,
                      boost::system::error_code ec);
    scanner_t scanner(const std::string& zone, const entry_ptr& entry);
    void async_resolve(const std::string& name, const resolve_completion_t& completion);
    void on_shutdown();

    boost::asio::io_service& io_service_;
    std::shared_ptr<qz::dns::client::ns_set_t> servers_;
    std::shared_ptr<qz::dns::client::query_manager_t> manager_;
    boost::signals2::scoped_connection shutdown_connection_;
    bool shut_down_ = false;
    // By the zone text as the condition passes it (case and a trailing dot
    // count); entries stay for the life of the implementation.
    std::map<std::string, entry_ptr> zones_;

    friend class engine_t;
};

} // namespace qd::dnsxl
