/*
 * Gives placeholder engines a health test that only logs: it neither changes the state nor emits
 * `state_changed`.
 */
#include "core/engine_standin.h"

#include "core/config.h"
#include "core/inventory.h"

#include "framework/log.h"

#include <memory>

namespace qd {

// Keeps the pointer, not a copy, so the name must outlive the engine, as a string literal does.
engine_standin_t::engine_standin_t(inventory_t& inventory, const char* name) : inventory_(inventory), name_(name) {}

void engine_standin_t::async_check_state()
{
    cf_log_t::log(cf_log_t::Debug, name_, ": start checking state");
}

} // namespace qd
