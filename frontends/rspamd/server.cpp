/*
 * Instantiates the shared stream server for rspamd, as the header's extern template requires, and
 * forwards the context.
 */
#include "frontends/rspamd/server.h"

namespace qd::stream_frontend {
template class server_t<rspamd::server_traits_t>;
}

namespace qd::rspamd {

server_t::server_t(const stream_frontend::server_context_t& context)
    : stream_frontend::server_t<server_traits_t>(context)
{
}

} // namespace qd::rspamd
