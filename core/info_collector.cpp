#include "core/info_collector.h"

#include "core/inventory.h"
#include "core/korad_tie.h"
#include "core/members.h"

#include "framework/log.h"

#include <google/protobuf/util/message_differencer.h>

namespace qd {

info_collector_t::info_collector_t(inventory_t& inventory) : inventory_(inventory)
{
    shutdown_connection_ = inventory.shutdown_signal.connect([this] { on_shutdown(); });
}

void info_collector_t::start(std::uint32_t revision)
{
    qz::QuilDAppInfo info;
    info.set_scan_state(inventory_.get_scan_engine().state());
    info.set_kuv_state(inventory_.get_kuv_proxy().state());
    info.set_antispam_state(inventory_.get_antispam_engine().state());
    info.set_dnsxl_state(inventory_.get_dnsxl_engine().state());
    const bool changed =
        !sent_ || revision != revision_ || !google::protobuf::util::MessageDifferencer::Equals(info, *sent_);
    revision_ = revision;
    if (!changed)
        return;
    sent_ = info;
    cf_log_t::log(cf_log_t::Debug, "Info collector: sending appinfo: ", info.ShortDebugString());
    inventory_.get_tie().send_info(revision, info);
}

void info_collector_t::stop() {}

void info_collector_t::on_shutdown()
{
    cf_log_t::log(cf_log_t::Debug, "Info collector: shutdown");
}

} // namespace qd
