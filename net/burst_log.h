// One log line per burst of like events instead of one per event: a flood
// of idle or refused connections must not flood the log as well.
//
// The first `lines` events of a window log at once (one by default); later
// events within `window` after the first of them are only counted, and the
// first event after the window logs again with the count of the events it
// stood for ("... (N since the last report)"). Used on the event loop's
// thread only.
#pragma once

#include "framework/log.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace qd::net::stream {

class burst_log_t {
public:
    using clock_t = std::chrono::steady_clock;

    static constexpr std::chrono::seconds default_window{10};

    burst_log_t(cf_log_t::level_t level, std::chrono::milliseconds window = default_window, std::uint64_t lines = 1)
        : level_(level), window_(window), lines_(lines < 1 ? 1 : lines)
    {
    }

    // Logs `text` now or counts it for the next line. True when it logged.
    bool note(const std::string& text, clock_t::time_point now = clock_t::now());

    std::uint64_t events() const noexcept { return events_; }

private:
    cf_log_t::level_t level_;
    std::chrono::milliseconds window_;
    std::uint64_t lines_;
    clock_t::time_point window_start_{};
    std::uint64_t lines_in_window_ = 0;
    bool logged_ = false;
    std::uint64_t held_ = 0;
    std::uint64_t events_ = 0;
};

} // namespace qd::net::stream
