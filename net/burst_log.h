// The burst log of the stream server layer is the framework's
// (framework/burst_log.h), which the sibling clients below this layer
// share.
#pragma once

#include "framework/burst_log.h"

namespace qd::net::stream {

using burst_log_t = cf_burst_log_t;

} // namespace qd::net::stream
