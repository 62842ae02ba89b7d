/*
 * Hooks the configuration's update signal so that each firing reloads the report templates first
 * and the translations after them; a throw from the template step therefore skips the translation
 * step.
 */
#include "core/templates_observer.h"

#include "core/config.h"
#include "core/inventory.h"
#include "repack/templates.h"

namespace qd {

namespace templates {

observer_t::observer_t(inventory_t& inventory, translations_t& translations)
    : inventory_(inventory), translations_(translations)
{
    // Nothing is loaded here; the first signal does that. The scoped connection ends with this
    // object, so the captured this is not called afterwards.
    config_connection_ = inventory.get_config().config_updated.connect([this] { on_config_update(); });
}

void observer_t::on_config_update()
{
    load_templates(boost::filesystem::path(inventory_.get_config().config.templates_dir()) / "server");
    reload_strings();
}

void observer_t::reload_strings()
{
    const qz::QuilDConfig& config = inventory_.get_config().config;
    const auto& items = config.report_languages().item();
    // Loaded into a local so that a throw leaves translations_ untouched; after the swap the old
    // map dies with this scope.
    translations_t fresh =
        load_translations(config.templates_dir(), std::vector<std::string>(items.begin(), items.end()));
    translations_.swap(fresh);
}

void observer_t::load_mail_templates(const std::string& directory) { load_templates(directory); }

} // namespace templates

} // namespace qd
