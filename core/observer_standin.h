// Placeholder front-end and templates observers: the smallest form of the
// observers whose own implementation comes later. Each connects to the
// root object's shutdown signal and to `config_updated` in its constructor,
// as the real ones do, and opens nothing.
#pragma once

#include "core/translations.h"

#include <boost/signals2/connection.hpp>

#include <string>

namespace qd {

class inventory_t;

class observer_standin_t {
public:
    observer_standin_t(inventory_t& inventory, const char* name);
    virtual ~observer_standin_t() = default;
    observer_standin_t(const observer_standin_t&) = delete;
    observer_standin_t& operator=(const observer_standin_t&) = delete;

    // Stops the server: closes its listeners, removes its socket files.
    void on_shutdown() {}
    // Creates the server at the first call, then follows the configuration.
    void on_config_update() {}

protected:
    inventory_t& inventory_;

private:
    boost::signals2::scoped_connection shutdown_connection_;
    boost::signals2::scoped_connection config_connection_;
};

namespace client {
// The native client protocol front end (interface 0).
class observer_t : public observer_standin_t {
public:
    explicit observer_t(inventory_t& inventory) : observer_standin_t(inventory, "Native") {}
};
} // namespace client

namespace spamd {
// The spamd front end (interface 2).
class observer_t : public observer_standin_t {
public:
    explicit observer_t(inventory_t& inventory) : observer_standin_t(inventory, "Spamd") {}
};
} // namespace spamd

namespace rspamd {
// The rspamd front end (interface 3).
class observer_t : public observer_standin_t {
public:
    explicit observer_t(inventory_t& inventory) : observer_standin_t(inventory, "Rspamd") {}
};
} // namespace rspamd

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
