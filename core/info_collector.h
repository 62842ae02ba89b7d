// Reports the health of the DNSxL, URL-category, scan and anti-spam
// engines to KoraD (MY_INFO_NOTIFICATION with a `qz::QuilDAppInfo`).
//
// `start` (after every configuration apply, past the user switch) stores
// the four states and sends them when one changed or the revision did,
// then starts one watcher per engine (core/engine_state.h): from then on
// every state change that alters a field is sent at once, and an engine in
// trouble is tested again every 10 seconds until it reports a healthy
// state. `stop` (before the components reconfigure) makes every watcher
// inactive. On the shutdown signal the watchers are stopped and released;
// `start` and `stop` then do nothing. Nothing is sent before the first
// `start`.
//
// The engines are reached only through their health seam (`state()`,
// `state_changed`, `async_check_state()`), the root object's engines in the
// daemon, fakes in tests, which also drive the clock.
#pragma once

#include "core/engine_state.h"

#include "quild_appinfo.pb.h"

#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace qd {

class inventory_t;

class info_collector_t {
public:
    using send_info_t = std::function<void(std::uint32_t revision, const qz::QuilDAppInfo& info)>;

    // What the collector runs on: the four engines' hooks in report order,
    // the sending to KoraD, the retest timers and the shutdown signal.
    struct environment_t {
        std::vector<engine_state_t::hooks_t> engines;
        send_info_t send_info;
        timer_factory_t make_timer;
        boost::signals2::signal<void()>* shutdown_signal = nullptr;
    };

    // The root object's engines, its KoraD tie and I/O service.
    explicit info_collector_t(inventory_t& inventory);
    explicit info_collector_t(environment_t environment);
    ~info_collector_t();
    info_collector_t(const info_collector_t&) = delete;
    info_collector_t& operator=(const info_collector_t&) = delete;

    void start(std::uint32_t revision);
    void stop();

    // The hooks of an engine with the health seam, reporting into one
    // field of the app info.
    template <typename Engine>
    static engine_state_t::hooks_t hooks_of(std::string name, Engine& engine, bool (qz::QuilDAppInfo::*has)() const,
                                            qz::ErrorCode (qz::QuilDAppInfo::*get)() const,
                                            void (qz::QuilDAppInfo::*set)(qz::ErrorCode))
    {
        engine_state_t::hooks_t hooks;
        hooks.name = std::move(name);
        hooks.get_state = [&engine] { return engine.state(); };
        hooks.put_state = [has, get, set](qz::ErrorCode state, qz::QuilDAppInfo& info) {
            const bool changed = !(info.*has)() || (info.*get)() != state;
            (info.*set)(state);
            return changed;
        };
        hooks.subscribe = [&engine](std::function<void()> handler) {
            return engine.state_changed.connect(std::move(handler));
        };
        hooks.check = [&engine] { engine.async_check_state(); };
        return hooks;
    }

    class impl_t;

private:
    void on_shutdown();

    std::unique_ptr<impl_t> impl_;
    boost::signals2::scoped_connection shutdown_connection_;
};

} // namespace qd
