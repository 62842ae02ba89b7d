// What every request to a sibling daemon (ULM, Ostrel, MelviD) shares:
// how long it may wait for its answer, the error it fails with when the
// answer does not come, and the code a failure answer fails with.
#pragma once

#include "framework/error.h"

#include <boost/asio/error.hpp>

#include <chrono>
#include <cstdint>

namespace qd::clients {

// A request unanswered this long after it was made fails.
inline constexpr std::chrono::milliseconds default_request_timeout{60000};

// The front end's scan time-out (milliseconds) as a request's time-out;
// 0 (no time-out configured) gives the default.
inline std::chrono::milliseconds request_timeout(std::uint32_t scan_timeout_ms) noexcept
{
    return scan_timeout_ms == 0 ? default_request_timeout : std::chrono::milliseconds(scan_timeout_ms);
}

// How much longer than the limit it is itself given (Ostrel's scan
// time-out) a sibling is waited for: a request that reaches that limit is
// ended by the sibling's own time-out report, which comes within the
// margin, and the daemon's deadline only ends a sibling that went silent.
inline constexpr std::chrono::milliseconds sibling_report_margin{2000};

// The deadline of a request whose sibling is given `limit_ms` itself;
// 0 (no limit given) gives the default.
inline std::chrono::milliseconds deadline_over_limit(std::uint32_t limit_ms) noexcept
{
    return limit_ms == 0 ? default_request_timeout : std::chrono::milliseconds(limit_ms) + sibling_report_margin;
}

// The error of a request whose answer did not come in time.
inline boost::system::error_code timed_out() noexcept { return boost::asio::error::timed_out; }

// The error of a failure answer (an ALARM, an `error` field). A peer that
// reports a failure with code 0 has still failed: that is a protocol
// violation, never a success.
inline boost::system::error_code failure_code(qz::ErrorCode code) noexcept
{
    return qz::make_error_code(code == qz::EC_OK ? qz::EC_PROTOCOL_VIOLATION : code);
}

} // namespace qd::clients
