// A peer that connects and closes without sending a byte: the health check
// of a load balancer or a monitor, not a failure of the peer. Each front
// end logs it at Notice, once per burst (its own `log`), instead of an
// Error per connection:
//
//   Notice: spamd server: connection closed without a request (a health check?): 127.0.0.1:50412
#pragma once

#include "net/burst_log.h"

#include <string>

namespace qd::stream_frontend {

inline void note_health_check(net::stream::burst_log_t& log, const char* server, const std::string& peer)
{
    log.note(std::string(server) + " server: connection closed without a request (a health check?): " + peer);
}

} // namespace qd::stream_frontend
