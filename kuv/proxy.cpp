#include "kuv/proxy.h"

#include "framework/log.h"

namespace qd::kuv {

proxy_t::proxy_t(context_t context) : context_(std::move(context)) {}

proxy_t::~proxy_t()
{
    if (engine_ && !stopped_)
        engine_->shutdown();
}

std::shared_ptr<engine_t> proxy_t::get_engine()
{
    if (engine_)
        return engine_;
    auto engine = std::make_shared<engine_t>(context_.io_service);
    engine_ = engine;
    // Forwarding first: the state the first directory leaves is announced.
    // The engine's shutdown (here or in the destructor) disconnects it
    // before the proxy goes.
    engine_->state_changed_.connect([this] { state_changed(); });
    const qz::QuilDConfig& config = context_.config();
    engine_->set_bases_dir(config.kuv_dir());
    shutdown_connection_ = context_.shutdown.connect([this] { on_shutdown(); });
    config_connection_ = context_.config_updated.connect([this] { on_config(); });
    return engine_;
}

void proxy_t::on_config()
{
    const qz::QuilDConfig& config = context_.config();
    engine_->set_bases_dir(config.has_kuv_dir() ? config.kuv_dir() : std::string());
}

void proxy_t::on_shutdown()
{
    if (stopped_)
        return;
    stopped_ = true;
    engine_->shutdown();
    config_connection_.disconnect();
}

void proxy_t::check_state()
{
    if (cf_log_t::enabled(cf_log_t::Debug))
        cf_log_t::write(cf_log_t::Debug, "KUV: start checking state");
}

} // namespace qd::kuv
