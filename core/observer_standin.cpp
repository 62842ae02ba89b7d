#include "core/observer_standin.h"

#include "core/config.h"
#include "core/inventory.h"

namespace qd {

observer_standin_t::observer_standin_t(inventory_t& inventory, const char*) : inventory_(inventory)
{
    shutdown_connection_ = inventory.shutdown_signal.connect([this] { on_shutdown(); });
    config_connection_ = inventory.get_config().config_updated.connect([this] { on_config_update(); });
}

namespace templates {

observer_t::observer_t(inventory_t& inventory, translations_t& translations) : translations_(translations)
{
    config_connection_ = inventory.get_config().config_updated.connect([] {});
}

} // namespace templates

} // namespace qd
