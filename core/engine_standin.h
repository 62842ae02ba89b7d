// Placeholder engines: the smallest form of the root object's engines whose
// own implementation comes later. Each has the health hooks the engine
// state collector reads (`state`, `state_changed`, a health test that only
// logs) and reacts to nothing else; its state stays EC_UNKNOWN_STATE.
#pragma once

#include "error.pb.h"

#include <boost/signals2/signal.hpp>

#include <string>

namespace qd {

class inventory_t;

class engine_standin_t {
public:
    engine_standin_t(inventory_t& inventory, const char* name);
    virtual ~engine_standin_t() = default;
    engine_standin_t(const engine_standin_t&) = delete;
    engine_standin_t& operator=(const engine_standin_t&) = delete;

    qz::ErrorCode state() const noexcept { return state_; }
    // Logs "<name>: start checking state" at Debug; changes nothing.
    void async_check_state();
    void check_state() { async_check_state(); }
    boost::signals2::signal<void()> state_changed;

protected:
    inventory_t& inventory_;

private:
    const char* name_;
    qz::ErrorCode state_ = qz::EC_UNKNOWN_STATE;
};

namespace scan {
// The scan engine over Ostrel.
class engine_t : public engine_standin_t {
public:
    explicit engine_t(inventory_t& inventory) : engine_standin_t(inventory, "Scan engine") {}
};
} // namespace scan

namespace antispam {
// The anti-spam engine over ULM; held shared by the root object.
class engine_t : public engine_standin_t {
public:
    explicit engine_t(inventory_t& inventory) : engine_standin_t(inventory, "Antispam") {}
};
} // namespace antispam

namespace melvid {
// LDAP and Active Directory lookups through MelviD.
class engine_t : public engine_standin_t {
public:
    explicit engine_t(inventory_t& inventory) : engine_standin_t(inventory, "MelviD") {}
};
} // namespace melvid

namespace dnsxl {
// DNS block-list checks; created shared.
class engine_t : public engine_standin_t {
public:
    struct token_t {};
    engine_t(inventory_t& inventory, token_t);
    static std::shared_ptr<engine_t> create(inventory_t& inventory);

private:
    boost::signals2::scoped_connection config_connection_;
};
} // namespace dnsxl

} // namespace qd
