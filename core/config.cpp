/*
 * Brings a new configuration into force as one fixed sequence and turns a failure into a thrown
 * error code. `on_config` and `apply_config` lead to `apply_steps`, and a standard exception from
 * there ends in `fail`. Completed steps are not rolled back on failure. The log comes first, so
 * that the later steps, and `fail` itself, already write to the new sink.
 */
#include "core/config.h"

#include "core/config_paths.h"
#include "core/info_collector.h"
#include "core/inventory.h"
#include "core/rule_set_warnings.h"
#include "core/run_as_user.h"

#include "framework/error.h"
#include "framework/exception_text.h"
#include "framework/log.h"
#include "framework/log_sinks.h"
#include "framework/version.h"
#include "workers/shared_pool.h"

#include <boost/system/error_code.hpp>

#include <unistd.h>

namespace qd {

config_t::config_t(inventory_t& inventory) : inventory_(inventory) {}

void config_t::on_config(std::uint32_t new_revision, const qz::QuilDConfig& new_config)
{
    apply_config(new_revision, new_config);
}

void config_t::apply_config(std::uint32_t new_revision, const qz::QuilDConfig& new_config)
{
    try {
        apply_steps(new_revision, new_config);
    } catch (const std::exception& e) {
        // `fail` throws a bare `qz::ErrorCode`, which a handler for `std::exception` further up
        // does not catch.
        fail(e);
    }
}

void config_t::apply_steps(std::uint32_t new_revision, const qz::QuilDConfig& new_config)
{
    const run_as_user_t target = resolve_run_as_user(new_config.run_as_user());
    const uid_t current = ::getuid();
    // Checked before anything is changed. Root passes for every target; uid 1000 passes only when
    // the target is 1000 too.
    if (current != target.user.uid && current != 0)
        throw boost::system::system_error(boost::system::errc::make_error_code(boost::system::errc::permission_denied),
                                          "Can not change process uid");
    apply_log_config(new_config);
    // Replaces the whole message: a field missing from the new configuration becomes unset and
    // does not keep its old value.
    config.CopyFrom(new_config);
    revision = new_revision;
    // The watchers rest while the slots of `config_updated` reconfigure the engines, and start
    // again with the new revision after the user switch.
    inventory_.get_info_collector().stop();
    config_updated();
    warn_about_missing_directories(config);
    warn_about_rule_sets(config, &workers::shared_pool(inventory_.get_io_service()));
    switch_to_run_as_user();
    inventory_.get_info_collector().start(revision);
    cf_log_t::log(cf_log_t::Notice, "QuilD ", qd::version, ": Ready for service");
}

void config_t::apply_log_config(const qz::QuilDConfig& new_config)
{
    run_as_user_t target = resolve_run_as_user(new_config.run_as_user());
    const qz::Log& log = new_config.actual_log();
    // The file is made for the run-as user before the sink is built, while the process still runs
    // under another account.
    if (log.type() == qz::Log::FILE && target.user.uid != ::getuid())
        create_owned_file(target.user, log.path(), log_file_mode);
    cf_log_t::level_ = log_level_from_config(new_config.log_level());
    std::shared_ptr<cf_log_t> sink = make_log_sink(log);
    // AUTO keeps the sink in place; with none yet, standard error.
    if (!sink && !cf_log_t::has_sink())
        sink = std::make_shared<cf_console_log_t>();
    if (sink)
        cf_log_t::install(std::move(sink));
}

void config_t::switch_to_run_as_user()
{
    // Reads the stored configuration, not an argument, so the new one must have been copied into
    // `config` before this call.
    run_as_user_t target = resolve_run_as_user(config.run_as_user());
    if (target.user.uid != ::getuid()) {
        switch_process_user(target);
        cf_log_t::log(cf_log_t::Debug, "Run as user ", user_text(target.user));
    }
    // Runs on every apply, even when the user already matches, and must follow the switch, which
    // may need the privileges of the start-up account.
    forbid_new_privileges();
}

void config_t::fail(const std::exception& e)
{
    const boost::system::error_code code = exception_to_error_code(&e);
    // A restart helps only a process that has already given up root. With EACCES, uid 1000 asks
    // for a restart by throwing EC_OK, while uid 0 falls through to EC_BAD_CONFIG.
    if (::getuid() != 0 &&
        (code == boost::system::errc::permission_denied || code == boost::system::errc::operation_not_permitted)) {
        // The cause at Notice too: a restart cuts every open connection,
        // and the operator must see what asked for it (a log file in a
        // directory the account cannot write, a privileged port).
        cf_log_t::log(cf_log_t::Notice, "Restart needed: ", exception_text(e));
        cf_log_t::log(cf_log_t::Notice, "Will restart for config changes to take effect");
        throw qz::EC_OK;
    }
    cf_log_t::log(cf_log_t::Error, exception_text(e));
    throw qz::EC_BAD_CONFIG;
}

} // namespace qd
