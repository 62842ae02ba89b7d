/*
 * Ties a server context to the daemon's own objects by reference, the processor lambda included,
 * so all of them must outlive every copy of it.
 */
#include "frontends/stream_frontend/server_context.h"

#include "core/config.h"

namespace qd::stream_frontend {

server_context_t make_server_context(boost::asio::io_service& io_service, config_t& config,
                                     rules::engine_t& rules_engine)
{
    return server_context_t{io_service, config.config, config.config_updated,
                            [&rules_engine](int interface) { return rules_engine.create_processor(interface); }};
}

} // namespace qd::stream_frontend
