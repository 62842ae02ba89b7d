// The root object's handle on the URL-category engine. The engine (and its
// worker thread) is created at the first get_engine(), that is at the first
// URL-category lookup; from then on every applied configuration points it
// at `kuv_dir` again and the root object's shutdown stops it. The state
// the health monitor reads is 13 while no engine exists, else the engine's;
// `state_changed` repeats every change of the engine's state, the first
// one included (the forwarding is connected before the first directory is
// set, so a missing or bad directory at creation reaches the supervisor).
//
// The proxy reaches the root object through a small context (its I/O
// service, configuration, configuration-change and shutdown signals), which
// keeps this library below the core.
#pragma once

#include "kuv/engine.h"

#include "error.pb.h"
#include "quild_config.pb.h"

#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>

#include <functional>
#include <memory>

namespace qd::kuv {

class proxy_t {
public:
    struct context_t {
        boost::asio::io_service& io_service;
        std::function<const qz::QuilDConfig&()> config;
        boost::signals2::signal<void()>& config_updated;
        boost::signals2::signal<void()>& shutdown;
    };

    explicit proxy_t(context_t context);
    // Stops an engine the shutdown signal did not reach, so that its worker
    // thread is joined.
    ~proxy_t();
    proxy_t(const proxy_t&) = delete;
    proxy_t& operator=(const proxy_t&) = delete;

    std::shared_ptr<engine_t> get_engine();
    qz::ErrorCode state() const
    {
        return engine_ ? static_cast<qz::ErrorCode>(engine_->state()) : qz::EC_UNKNOWN_STATE;
    }
    // The health monitor's test hook: only logs.
    void check_state();
    void async_check_state() { check_state(); }

    boost::signals2::signal<void()> state_changed;

private:
    void on_config();
    void on_shutdown();

    context_t context_;
    std::shared_ptr<engine_t> engine_;
    boost::signals2::scoped_connection shutdown_connection_;
    boost::signals2::scoped_connection config_connection_;
    bool stopped_ = false;
};

} // namespace qd::kuv
