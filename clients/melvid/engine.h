// The root object's MelviD engine: owns the proxy through which lookup
// conditions reach MelviD, over links made by the real factory, and stops
// it when the daemon shuts down (pending lookups are withdrawn without
// callback). MelviD has no health test: it is not watched by the state
// collector.
#pragma once

#include "clients/melvid/client_ipc.h"
#include "clients/melvid/proxy.h"

#include <boost/signals2/signal.hpp>

#include <memory>

namespace qd::melvid {

class engine_t {
public:
    // `ask_path` is the KoraD tie's request for MelviD's socket path.
    engine_t(boost::asio::io_service& io_service, ask_path_t ask_path, boost::signals2::signal<void()>& shutdown);
    ~engine_t();
    engine_t(const engine_t&) = delete;
    engine_t& operator=(const engine_t&) = delete;

    std::shared_ptr<proxy_t> get_proxy() const { return proxy_; }

private:
    std::shared_ptr<proxy_t> proxy_;
    boost::signals2::scoped_connection shutdown_connection_;
};

} // namespace qd::melvid
