/*
 * Ties an empty handler to config_updated through a scoped connection, so the connection ends when
 * the observer goes.
 */
#include "core/observer_standin.h"

#include "core/config.h"
#include "core/inventory.h"

namespace qd {

namespace templates {

observer_t::observer_t(inventory_t& inventory, translations_t& translations) : translations_(translations)
{
    config_connection_ = inventory.get_config().config_updated.connect([] {});
}

} // namespace templates

} // namespace qd
