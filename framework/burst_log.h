// One log line per burst of like events instead of one per event: a flood
// of idle or refused connections, or a peer's stream of stray answers,
// must not flood the log as well.
//
// The first `lines` events of a window log at once (one by default); later
// events within `window` after the first of them are only counted, and the
// first event after the window logs again with the count of the events it
// stood for ("... (N since the last report)"). `log` takes the pieces of
// the line and puts them together only when the line is written, so an
// event that is only counted costs a clock read and a count. Used on the
// event loop's thread only; one object per kind of line and source, so
// one source's flood neither hides nor is hidden by another's lines.
#pragma once

#include "framework/log.h"

#include <chrono>
#include <cstdint>
#include <string>

class cf_burst_log_t {
public:
    using clock_t = std::chrono::steady_clock;

    static constexpr std::chrono::seconds default_window{10};

    cf_burst_log_t(cf_log_t::level_t level, std::chrono::milliseconds window = default_window, std::uint64_t lines = 1)
        : level_(level), window_(window), lines_(lines < 1 ? 1 : lines)
    {
    }

    // Logs `text` now or counts it for the next line. True when it logged.
    bool note(const std::string& text, clock_t::time_point now = clock_t::now());

    // The same with the line's pieces.
    template <typename... Parts>
    bool log(const Parts&... parts)
    {
        if (!cf_log_t::enabled(level_)) {
            ++events_;
            return false;
        }
        const std::uint64_t stood_for = admit(clock_t::now());
        if (stood_for == 0)
            return false;
        if (stood_for == 1)
            cf_log_t::log(level_, parts...);
        else
            cf_log_t::log(level_, parts..., " (", stood_for, " since the last report)");
        return true;
    }

    std::uint64_t events() const noexcept { return events_; }
    cf_log_t::level_t level() const noexcept { return level_; }

    // For tests, which share a process's burst logs (a component's static
    // ones among them): at its next event every burst log starts afresh,
    // as if none had come before.
    static void forget_all_bursts() noexcept;

private:
    // Counts the event; 0 when it is only counted, else how many events
    // the line written now stands for (itself and those held before it).
    std::uint64_t admit(clock_t::time_point now);

    cf_log_t::level_t level_;
    std::chrono::milliseconds window_;
    std::uint64_t lines_;
    clock_t::time_point window_start_{};
    std::uint64_t lines_in_window_ = 0;
    bool logged_ = false;
    std::uint64_t held_ = 0;
    std::uint64_t events_ = 0;
    std::uint64_t generation_ = 0;
};
