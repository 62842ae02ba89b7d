// The configuration in force and its apply step.
//
// KoraD sends the whole `qz::QuilDConfig` with a revision in every
// GET_CONFIG_RESPONSE; `on_config` applies each one in full, in this order:
// resolve the run-as user (a process that is neither root nor that user
// fails with EACCES "Can not change process uid"), install the log level
// and sink, store the configuration and revision, stop the engine watchers,
// emit `config_updated` (components reconfigure under the start-up
// identity), switch to the run-as user, start the watchers again, and log
// "QuilD <version>: Ready for service".
//
// A failed apply ends the process: a non-root process whose failure is a
// permission error logs "Will restart for config changes to take effect" and
// throws `qz::EC_OK` (KoraD starts it again); any other failure logs the
// error and throws `qz::EC_BAD_CONFIG`.
#pragma once

#include "quild_config.pb.h"

#include <boost/signals2/signal.hpp>

#include <cstdint>

namespace qd {

class inventory_t;

class config_t {
public:
    explicit config_t(inventory_t& inventory);
    config_t(const config_t&) = delete;
    config_t& operator=(const config_t&) = delete;

    // Called by the KoraD tie for every GET_CONFIG_RESPONSE.
    void on_config(std::uint32_t revision, const qz::QuilDConfig& config);
    void apply_config(std::uint32_t revision, const qz::QuilDConfig& config);
    void apply_log_config(const qz::QuilDConfig& config);
    void switch_to_run_as_user();

    // Revision of the configuration in force; 0 before the first apply.
    std::uint32_t revision = 0;
    // The configuration in force; the default message before the first apply.
    qz::QuilDConfig config;
    // Emitted by every apply after the configuration is stored, before the
    // user switch; slots run in the order of connection.
    boost::signals2::signal<void()> config_updated;

private:
    void apply_steps(std::uint32_t revision, const qz::QuilDConfig& config);
    [[noreturn]] void fail(const std::exception& e);

    inventory_t& inventory_;
};

} // namespace qd
