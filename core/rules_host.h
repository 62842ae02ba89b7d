// What the rules engine reaches of the root object: the I/O service, the
// shutdown signal, the configuration in force, the report templates, the
// statistics counts, the incidents to KoraD, and the worker pool.
#pragma once

#include "rules/conditions/host.h"
#include "workers/pool.h"

namespace qd {

class inventory_t;

class rules_host_t final : public rules::host_t {
public:
    explicit rules_host_t(inventory_t& inventory);
    // Stops the pool (its running jobs awaited) when the rules engine goes.
    ~rules_host_t() override;

    boost::asio::io_service& get_io_service() override;
    boost::signals2::signal<void()>& shutdown_signal() override;
    const qz::QuilDConfig& config() override;
    void load_mail_templates(const std::string& directory) override;
    const std::map<std::string, std::map<std::string, std::string>>& translations() override;
    void count_in(frontend_kind_t kind) override;
    void count_passed(frontend_kind_t kind) override;
    void count_error(frontend_kind_t kind) override;
    void count_repacked(frontend_kind_t kind, int reason) override;
    void count_rejected(frontend_kind_t kind, int reason) override;
    std::unique_ptr<qz::NetIncident> make_incident(const rules::processing_task_data_t& task,
                                                   qz::MailIncident::Action action) override;
    void send_incident(std::unique_ptr<qz::NetIncident> incident) override;
    std::shared_ptr<melvid::proxy_t> melvid_proxy() override;
    antispam::antispam_t& get_antispam() override;
    scan::engine_t& scan_engine() override;
    dnsxl::engine_t& get_dnsxl_engine() override;
    kuv::proxy_t& get_kuv_proxy() override;
    // The I/O service's shared pool, which the milter diffs use too.
    workers::pool_t& worker_pool() override;

private:
    inventory_t& inventory_;
};

} // namespace qd
