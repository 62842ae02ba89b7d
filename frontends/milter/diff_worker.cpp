// Diff worker; see diff_worker.h.
#include "frontends/milter/diff_worker.h"

namespace qd::milter {

boost::asio::io_service::id diff_worker_t::id;

} // namespace qd::milter
