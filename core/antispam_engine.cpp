/*
 * Connects the anti-spam client to the daemon: state changes of the client are passed on as the
 * engine's own, and the client's question for its socket path is answered through the inventory's
 * tie.
 */
#include "core/antispam_engine.h"

#include "core/inventory.h"
#include "core/korad_tie.h"

namespace qd::antispam {

engine_t::engine_t(inventory_t& inventory)
    : inventory_(inventory), client_(std::make_shared<antispam_t>(inventory.get_io_service(), *this))
{
    forward_ = client_->state_changed.connect([this] { state_changed(); });
}

engine_t::~engine_t() = default;

void engine_t::get_ulm_path(antispam_t::path_handler_t handler)
{
    inventory_.get_tie().get_antispam_socket(
        [handler = std::move(handler)](const boost::system::error_code& error, const std::string& path) {
            handler(error, error ? std::string() : path);
        });
}

} // namespace qd::antispam
