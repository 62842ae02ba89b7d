// spamd client; see client.h. The shared client is compiled here once.
#include "frontends/spamd/client.h"

namespace qd::request_head {
template class rules_client_t<spamd::client_t, spamd::client_traits_t>;
}
