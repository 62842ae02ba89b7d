// The MelviD engine; see engine.h.
#include "clients/melvid/engine.h"

namespace qd::melvid {

// Builds the proxy over a real link factory and ties its stop to the shutdown signal; the
// destructor disconnects, since the slot captures `this`.
engine_t::engine_t(boost::asio::io_service& io_service, ask_path_t ask_path, boost::signals2::signal<void()>& shutdown)
    : proxy_(std::make_shared<proxy_t>(std::make_shared<client_ipc_factory_t>(io_service, std::move(ask_path))))
{
    shutdown_connection_ = shutdown.connect([this] { proxy_->stop(); });
}

engine_t::~engine_t() { shutdown_connection_.disconnect(); }

} // namespace qd::melvid
