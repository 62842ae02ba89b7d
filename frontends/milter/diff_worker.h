// Where the milter clients of one I/O service compute the changes of large
// processed messages, so that parsing and comparing two texts of tens of
// megabytes never holds the event loop that serves every MTA: the I/O
// service's shared worker pool (workers/shared_pool.h), beside the rules
// engine's repacks and searches; each diff is a job of its own, and its
// outcome comes back to the loop.
#pragma once

#include "workers/shared_pool.h"

#include <boost/asio/io_service.hpp>

namespace qd::milter {

struct diff_worker_t {
    static workers::pool_t& of(boost::asio::io_service& io_service) { return workers::shared_pool(io_service); }
};

} // namespace qd::milter
