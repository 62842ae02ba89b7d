// The daemon's one worker pool, beside the loop's I/O service: made at the
// first use (the rules engine's repacks and searches, the milter diffs),
// stopped with the I/O service. One pool bounds the threads that every
// user of it can keep busy.
#pragma once

#include "workers/pool.h"

#include <boost/asio/io_service.hpp>

namespace qd::workers {

pool_t& shared_pool(boost::asio::io_service& io_service);

} // namespace qd::workers
