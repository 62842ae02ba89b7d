#include "frontends/rspamd/server.h"

namespace qd::stream_frontend {
template class server_t<rspamd::server_traits_t>;
}

namespace qd::rspamd {

server_t::server_t(boost::asio::io_service& io_service, config_t& config, rules::engine_t& rules_engine)
    : server_t(stream_frontend::make_server_context(io_service, config, rules_engine))
{
}

server_t::server_t(const stream_frontend::server_context_t& context)
    : stream_frontend::server_t<server_traits_t>(context)
{
}

} // namespace qd::rspamd
