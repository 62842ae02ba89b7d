// The anti-spam engine of the root object: the one anti-spam client of ULM
// (client.h), with KoraD as the source of ULM's socket path.
//
// It keeps the health seam every engine offers the state collector:
// `state`, `state_changed` (the client's changes, passed on) and
// `async_check_state` (the client's health test).
#pragma once

#include "clients/antispam/client.h"

#include <boost/asio/io_service.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>

#include <functional>
#include <memory>

namespace qd::antispam {

class engine_t final : public antispam_t::ulm_provider_t {
public:
    // Asks KoraD once for ULM's socket path (the KoraD tie's request).
    using ask_path_t = std::function<void(antispam_t::path_handler_t handler)>;

    engine_t(boost::asio::io_service& io_service, ask_path_t ask_path);
    ~engine_t() override;
    engine_t(const engine_t&) = delete;
    engine_t& operator=(const engine_t&) = delete;

    antispam_t& client() noexcept { return *client_; }

    qz::ErrorCode state() const noexcept { return client_->state(); }
    void async_check_state() { client_->async_check_state(); }
    boost::signals2::signal<void()> state_changed;

    // antispam_t::ulm_provider_t: asks KoraD through `ask_path`.
    void get_ulm_path(antispam_t::path_handler_t handler) override;

private:
    ask_path_t ask_path_;
    std::shared_ptr<antispam_t> client_;
    boost::signals2::scoped_connection forward_;
};

} // namespace qd::antispam
