/*
 * Emits the one compiled copy of the stream server template for spamd, which its header declares
 * extern; the constructor only forwards its context.
 */
#include "frontends/spamd/server.h"

namespace qd::stream_frontend {
template class server_t<spamd::server_traits_t>;
}

namespace qd::spamd {

server_t::server_t(const stream_frontend::server_context_t& context)
    : stream_frontend::server_t<server_traits_t>(context)
{
}

} // namespace qd::spamd
