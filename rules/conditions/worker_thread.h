// The former name of the worker pool, for callers that post single jobs
// (`post(job, done)` keeps its meaning); new code takes workers/pool.h and
// a message's queue.
#pragma once

#include "workers/pool.h"

namespace qd::rules {

using worker_thread_t = workers::pool_t;

} // namespace qd::rules
