// The templates observer: on every applied configuration it points the
// report template cache at `templates_dir`/"server" (nothing happens when
// it points there already) and reads every report language's translations
// file again into the root object's map. A failure leaves the apply with
// an exception (the apply fails) and the previous translations in force.
#pragma once

#include "repack/translations.h"

#include <boost/signals2/connection.hpp>

#include <string>

namespace qd {

class inventory_t;

namespace templates {

class observer_t {
public:
    observer_t(inventory_t& inventory, translations_t& translations);
    observer_t(const observer_t&) = delete;
    observer_t& operator=(const observer_t&) = delete;

    void on_config_update();
    void reload_strings();
    // Points the process-wide template cache at `directory` (absolute).
    void load_mail_templates(const std::string& directory);

private:
    inventory_t& inventory_;
    translations_t& translations_;
    boost::signals2::scoped_connection config_connection_;
};

} // namespace templates

} // namespace qd
