/*
 * Joins the client to its path source: the engine passes itself to the client, relays its state
 * changes and forwards its path requests to `ask_path_`.
 */
#include "clients/antispam/engine.h"

namespace qd::antispam {

engine_t::engine_t(boost::asio::io_service& io_service, ask_path_t ask_path)
    : ask_path_(std::move(ask_path)), client_(std::make_shared<antispam_t>(io_service, *this))
{
    // `forward_` is the last member, so it disconnects before the client is released.
    forward_ = client_->state_changed.connect([this] { state_changed(); });
}

engine_t::~engine_t() = default;

void engine_t::get_ulm_path(antispam_t::path_handler_t handler)
{
    ask_path_([handler = std::move(handler)](const boost::system::error_code& error, const std::string& path) {
        handler(error, error ? std::string() : path);
    });
}

} // namespace qd::antispam
