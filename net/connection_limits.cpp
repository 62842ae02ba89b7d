#include "net/connection_limits.h"

#include <algorithm>
#include <sys/resource.h>

namespace qd::net::stream {

std::size_t connection_cap(std::size_t descriptors) noexcept
{
    const std::size_t shared = descriptors > reserved_descriptors ? descriptors - reserved_descriptors : 0;
    return std::clamp(shared / front_end_count, min_connections_floor, max_connections_ceiling);
}

std::size_t default_connection_cap() noexcept
{
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return max_connections_ceiling;
    return connection_cap(static_cast<std::size_t>(limit.rlim_cur));
}

} // namespace qd::net::stream
