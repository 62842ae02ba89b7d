/*
 * Gathers the states of four engines into one record and sends it to KoraD when a state or the
 * configuration revision has changed. One watcher per engine reports changes back to the
 * collector, which merges all states again and sends only if the record differs. The working part
 * is dropped at the shutdown signal, after which starting and stopping do nothing.
 */
#include "core/info_collector.h"

#include "core/inventory.h"
#include "core/korad_tie.h"
#include "core/members.h"

#include "framework/log.h"

namespace qd {

// Owns the watchers and is also their delegate. The record it keeps is what new states are
// compared with.
class info_collector_t::impl_t final : public engine_state_t::delegate_t {
public:
    explicit impl_t(environment_t environment) : send_info_(std::move(environment.send_info))
    {
        for (auto& hooks : environment.engines)
            watchers_.push_back(std::make_shared<engine_state_t>(*this, std::move(hooks), environment.make_timer()));
    }

    // The watchers are shared objects that refer back to this one, so they are stopped before it
    // goes away.
    ~impl_t() override
    {
        for (const auto& watcher : watchers_)
            watcher->stop();
    }

    void start(std::uint32_t revision)
    {
        const std::uint32_t previous = revision_;
        revision_ = revision;
        // The update stands first so that it runs in either case; the other way round, a new
        // revision would skip it and send old states. As the revision starts at 0, `start(1)`
        // sends even without a change, and a second `start(1)` sends only if a state changed.
        if (update_appinfo() > 0 || revision != previous)
            send_appinfo();
        for (const auto& watcher : watchers_)
            watcher->start();
    }

    void stop()
    {
        for (const auto& watcher : watchers_)
            watcher->stop();
    }

    // engine_state_t::delegate_t
    void on_state_changed() override
    {
        // Sent under the revision of the last `start`.
        if (update_appinfo() > 0)
            send_appinfo();
    }

private:
    int update_appinfo()
    {
        int changed = 0;
        // Goes through all watchers without stopping at the first change, so one message carries
        // every new state.
        for (const auto& watcher : watchers_)
            if (watcher->put_state(watcher->get_state(), app_info_))
                ++changed;
        return changed;
    }

    void send_appinfo()
    {
        // One line per record: the short text form.
        if (cf_log_t::enabled(cf_log_t::Debug))
            cf_log_t::log(cf_log_t::Debug, "Info collector: sending appinfo: ", app_info_.ShortDebugString());
        send_info_(revision_, app_info_);
    }

    send_info_t send_info_;
    std::vector<std::shared_ptr<engine_state_t>> watchers_;
    std::uint32_t revision_ = 0;
    qz::QuilDAppInfo app_info_;
};

namespace {

// The hooks pair an engine with the has, get and set accessors of its own field in the record. The
// lambda and the signal pointer refer to the inventory, which must outlive their use.
info_collector_t::environment_t daemon_environment(inventory_t& inventory)
{
    using info_t = qz::QuilDAppInfo;
    info_collector_t::environment_t environment;
    environment.engines = {
        info_collector_t::hooks_of("DNSXL", inventory.get_dnsxl_engine(), &info_t::has_dnsxl_state,
                                   &info_t::dnsxl_state, &info_t::set_dnsxl_state),
        info_collector_t::hooks_of("KUV", inventory.get_kuv_proxy(), &info_t::has_kuv_state, &info_t::kuv_state,
                                   &info_t::set_kuv_state),
        info_collector_t::hooks_of("SCAN ENGINE", inventory.get_scan_engine(), &info_t::has_scan_state,
                                   &info_t::scan_state, &info_t::set_scan_state),
        info_collector_t::hooks_of("ANTISPAM", inventory.get_antispam_engine(), &info_t::has_antispam_state,
                                   &info_t::antispam_state, &info_t::set_antispam_state),
    };
    environment.send_info = [&inventory](std::uint32_t revision, const qz::QuilDAppInfo& info) {
        inventory.get_tie().send_info(revision, info);
    };
    environment.make_timer = steady_timer_factory(inventory.get_io_service());
    environment.shutdown_signal = &inventory.shutdown_signal;
    return environment;
}

} // namespace

info_collector_t::info_collector_t(inventory_t& inventory) : info_collector_t(daemon_environment(inventory)) {}

info_collector_t::info_collector_t(environment_t environment)
{
    // Read before the environment is moved from on the next line.
    boost::signals2::signal<void()>* shutdown = environment.shutdown_signal;
    impl_ = std::make_unique<impl_t>(std::move(environment));
    // The signal is optional; without one, the working part lives as long as the collector.
    if (shutdown)
        shutdown_connection_ = shutdown->connect([this] { on_shutdown(); });
}

// Defined here, where `impl_t` is complete, because deleting it through the `unique_ptr` needs the
// full type.
info_collector_t::~info_collector_t() = default;

void info_collector_t::start(std::uint32_t revision)
{
    if (impl_)
        impl_->start(revision);
}

void info_collector_t::stop()
{
    if (impl_)
        impl_->stop();
}

void info_collector_t::on_shutdown()
{
    cf_log_t::log(cf_log_t::Debug, "Info collector: shutdown");
    // Destroying the working part stops the watchers, and the null pointer turns later calls of
    // `start` and `stop` into no-ops.
    impl_.reset();
}

} // namespace qd
