// Steady-clock timers of the DNS client, armed in whole seconds.
#pragma once

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <limits>

namespace qz::dns::client {

using timer_t = boost::asio::steady_timer;

// Seconds in the clock's unit, saturating instead of overflowing.
inline timer_t::duration seconds_to_duration(int64_t seconds)
{
    using rep = timer_t::duration::rep;
    constexpr rep per_second = std::chrono::duration_cast<timer_t::duration>(std::chrono::seconds(1)).count();
    if (seconds > std::numeric_limits<rep>::max() / per_second)
        return timer_t::duration::max();
    if (seconds < std::numeric_limits<rep>::min() / per_second)
        return timer_t::duration::min();
    return timer_t::duration(static_cast<rep>(seconds) * per_second);
}

} // namespace qz::dns::client
