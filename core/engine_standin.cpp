#include "core/engine_standin.h"

#include "core/config.h"
#include "core/inventory.h"

#include "framework/log.h"

#include <memory>

namespace qd {

engine_standin_t::engine_standin_t(inventory_t& inventory, const char* name) : inventory_(inventory), name_(name) {}

void engine_standin_t::async_check_state()
{
    cf_log_t::log(cf_log_t::Debug, name_, ": start checking state");
}

namespace dnsxl {

engine_t::engine_t(inventory_t& inventory, token_t) : engine_standin_t(inventory, "DNSXL")
{
    // The engine rebuilds its resolver on every configuration; nothing to
    // rebuild here yet.
    config_connection_ = inventory.get_config().config_updated.connect([] {});
}

std::shared_ptr<engine_t> engine_t::create(inventory_t& inventory)
{
    return std::make_shared<engine_t>(inventory, token_t{});
}

} // namespace dnsxl

} // namespace qd
