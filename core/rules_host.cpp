/*
 * Serves the rules engine by looking up the responsible member of the root object through
 * inventory_ at the time of the call. Nothing is cached here, so the host has no state of its own
 * beyond that reference, and the inventory must outlive it. This includes the destructor, which
 * still needs the I/O service to find the pool it stops.
 */
#include "core/rules_host.h"

#include "core/config.h"
#include "core/incident.h"
#include "core/inventory.h"
#include "core/korad_tie.h"
#include "core/members.h"
#include "core/stat_collector.h"

#include "clients/antispam/engine.h"
#include "clients/melvid/engine.h"
#include "dnsxl/engine.h"
#include "core/templates_observer.h"
#include "workers/shared_pool.h"

namespace qd {

rules_host_t::rules_host_t(inventory_t& inventory) : inventory_(inventory) {}

// The pool belongs to the I/O service and not to this host, so stopping it ends it for its other
// users as well.
rules_host_t::~rules_host_t() { worker_pool().stop(); }

workers::pool_t& rules_host_t::worker_pool() { return workers::shared_pool(inventory_.get_io_service()); }

boost::asio::io_service& rules_host_t::get_io_service() { return inventory_.get_io_service(); }

boost::signals2::signal<void()>& rules_host_t::shutdown_signal() { return inventory_.shutdown_signal; }

const qz::QuilDConfig& rules_host_t::config() { return inventory_.get_config().config; }

void rules_host_t::load_mail_templates(const std::string& directory)
{
    inventory_.get_templates_observer().load_mail_templates(directory);
}

const std::map<std::string, std::map<std::string, std::string>>& rules_host_t::translations()
{
    return inventory_.get_translations();
}

// The cast relies on frontend_kind_t having the same numbers as the collector's interfaces; a
// value the collector does not know would be counted as native without an error.
void rules_host_t::count_in(frontend_kind_t kind) { inventory_.get_stat_collector().count_in(static_cast<int>(kind)); }

void rules_host_t::count_passed(frontend_kind_t kind)
{
    inventory_.get_stat_collector().count_passed(static_cast<int>(kind));
}

void rules_host_t::count_error(frontend_kind_t kind)
{
    inventory_.get_stat_collector().count_error(static_cast<int>(kind));
}

void rules_host_t::count_repacked(frontend_kind_t kind, int reason)
{
    inventory_.get_stat_collector().count_repacked(static_cast<int>(kind), reason);
}

void rules_host_t::count_rejected(frontend_kind_t kind, int reason)
{
    inventory_.get_stat_collector().count_rejected(static_cast<int>(kind), reason);
}

// Only builds the incident and gives it to the caller; nothing goes out until it is passed to
// send_incident.
std::unique_ptr<qz::NetIncident> rules_host_t::make_incident(const rules::processing_task_data_t& task,
                                                             qz::MailIncident::Action action)
{
    auto incident = std::make_unique<qz::NetIncident>();
    make_net_incident(*incident, task, action);
    return incident;
}

kuv::proxy_t& rules_host_t::get_kuv_proxy() { return inventory_.get_kuv_proxy(); }

// Takes the incident over: the caller's pointer is empty after the call.
void rules_host_t::send_incident(std::unique_ptr<qz::NetIncident> incident)
{
    inventory_.get_tie().send_incident(std::move(incident));
}

// Returns shared ownership, where the accessors around it return plain references into the root
// object.
std::shared_ptr<melvid::proxy_t> rules_host_t::melvid_proxy() { return inventory_.get_melvid_engine().get_proxy(); }

antispam::antispam_t& rules_host_t::get_antispam() { return inventory_.get_antispam_engine().client(); }

scan::engine_t& rules_host_t::scan_engine() { return inventory_.get_scan_engine(); }

dnsxl::engine_t& rules_host_t::get_dnsxl_engine() { return inventory_.get_dnsxl_engine(); }

} // namespace qd
