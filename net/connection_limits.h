// Bounds on the connections of one front end, so that peers that connect
// and then send nothing (or send slowly) cannot take every descriptor of the
// daemon: a cap on concurrent connections per front end, and an idle
// time-out after which a connection that the daemon waits on is closed.
//
// The cap comes from the descriptor limit (raised to its hard limit at
// start, see framework/process.h): `reserved_descriptors` are kept for the
// links to the supervisor and the siblings, the log, DNS and files, the rest
// is shared by the four front ends, and no front end takes more than
// `max_connections_ceiling` (far above what an MTA opens: Postfix runs 100
// smtpd processes by default, each with one milter connection).
#pragma once

#include <chrono>
#include <cstddef>

namespace qd::net::stream {

inline constexpr std::size_t reserved_descriptors = 256;
inline constexpr std::size_t front_end_count = 4;
inline constexpr std::size_t max_connections_ceiling = 1024;
inline constexpr std::size_t min_connections_floor = 8;

// Milter: Postfix may keep its milter connection silent for an SMTP
// command's whole time-out (smtpd_timeout, 300 s) and the content phase
// after it; twice that is still well-behaved.
inline constexpr std::chrono::seconds milter_idle_timeout{600};
// spamd, rspamd and native: the request follows the connect at once, and
// the time spent processing it does not count (see connection.h).
inline constexpr std::chrono::seconds request_idle_timeout{120};

struct connection_limits_t {
    std::size_t max_connections;
    std::chrono::milliseconds idle_timeout;
};

// The per-front-end cap for a soft descriptor limit of `descriptors`.
std::size_t connection_cap(std::size_t descriptors) noexcept;
// The cap for the process's current soft descriptor limit.
std::size_t default_connection_cap() noexcept;

} // namespace qd::net::stream
