// What the rules engine needs of the rest of the daemon: the I/O service,
// the shutdown signal, the configuration in force, the templates loader,
// the statistics counts, the incident builder and sender, the engines and
// clients the conditions ask, and the worker pool. The root
// object implements it over its members; tests implement it with fakes.
// Keeping it narrow lets the rules library stay below the core library.
#pragma once

#include "framework/frontend_kind.h"

#include "incident.pb.h"
#include "quild_config.pb.h"

#include <boost/asio/io_service.hpp>
#include <boost/signals2/signal.hpp>

#include <map>
#include <memory>
#include <string>

namespace qd::melvid {
class proxy_t;
}
namespace qd::antispam {
class antispam_t;
}
namespace qd::scan {
class engine_t;
}
namespace qd::dnsxl {
class engine_t;
}
namespace qd::kuv {
class proxy_t;
}
namespace qd::workers {
class pool_t;
}

namespace qd::rules {

class processing_task_data_t;

class host_t {
public:
    virtual ~host_t() = default;

    virtual boost::asio::io_service& get_io_service() = 0;
    virtual boost::signals2::signal<void()>& shutdown_signal() = 0;
    virtual const qz::QuilDConfig& config() = 0;

    // Points the report templates at `directory` (already absolute).
    virtual void load_mail_templates(const std::string& directory) = 0;
    // The report translations, language -> source text -> translation.
    virtual const std::map<std::string, std::map<std::string, std::string>>& translations() = 0;

    // Statistics, by front end and reason (0 threat, 1 url, 2 spam,
    // 3 other).
    virtual void count_in(frontend_kind_t kind) = 0;
    virtual void count_passed(frontend_kind_t kind) = 0;
    virtual void count_error(frontend_kind_t kind) = 0;
    virtual void count_repacked(frontend_kind_t kind, int reason) = 0;
    virtual void count_rejected(frontend_kind_t kind, int reason) = 0;

    // The incident of a finished task (qd::make_net_incident), and its
    // sending to KoraD, which takes ownership.
    virtual std::unique_ptr<qz::NetIncident> make_incident(const processing_task_data_t& task,
                                                           qz::MailIncident::Action action) = 0;
    virtual void send_incident(std::unique_ptr<qz::NetIncident> incident) = 0;

    // The proxy through which lookup conditions ask MelviD.
    virtual std::shared_ptr<melvid::proxy_t> melvid_proxy() = 0;
    // The anti-spam client of ULM, for the spam-score conditions.
    virtual antispam::antispam_t& get_antispam() = 0;
    // The scanning agent's front, for the threat conditions.
    virtual scan::engine_t& scan_engine() = 0;
    // The DNS block-list engine of the DNSxL conditions.
    virtual dnsxl::engine_t& get_dnsxl_engine() = 0;
    // The URL-category engine's owner, for the URL-category conditions.
    virtual kuv::proxy_t& get_kuv_proxy() = 0;
    // Where the heavy steps of a message run, off the event loop (each
    // message posts through a queue of its own).
    virtual workers::pool_t& worker_pool() = 0;
    // The same under its former name, for callers that post single jobs.
    workers::pool_t& worker_thread() { return worker_pool(); }
};

} // namespace qd::rules
