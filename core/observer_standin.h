// Placeholder templates observer: the smallest form of the observer whose
// own implementation comes later. It connects to `config_updated` in its
// constructor, as the real one does, and loads nothing.
#pragma once

#include "core/translations.h"

#include <boost/signals2/connection.hpp>

#include <string>

namespace qd {

class inventory_t;

namespace templates {
// Points the template cache at `templates_dir` and reads the translations
// into the root object's map on every configuration.
class observer_t {
public:
    observer_t(inventory_t& inventory, translations_t& translations);
    observer_t(const observer_t&) = delete;
    observer_t& operator=(const observer_t&) = delete;

    // Points the report templates at `directory` (a rule set's own
    // template directory); nothing to load yet.
    void load_mail_templates(const std::string& directory) {}

private:
    translations_t& translations_;
    boost::signals2::scoped_connection config_connection_;
};
} // namespace templates

} // namespace qd
