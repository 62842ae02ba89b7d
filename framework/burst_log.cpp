// The burst log; see burst_log.h.
#include "framework/burst_log.h"

#include <atomic>

namespace {

// Raised by forget_all_bursts; a burst log that sees a new value forgets.
std::atomic<std::uint64_t> generation{0};

} // namespace

void cf_burst_log_t::forget_all_bursts() noexcept { generation.fetch_add(1, std::memory_order_relaxed); }

bool cf_burst_log_t::note(const std::string& text, clock_t::time_point now)
{
    const std::uint64_t stood_for = admit(now);
    if (stood_for == 0)
        return false;
    if (stood_for == 1)
        cf_log_t::log(level_, text);
    else
        cf_log_t::log(level_, text, " (", stood_for, " since the last report)");
    return true;
}

std::uint64_t cf_burst_log_t::admit(clock_t::time_point now)
{
    // The total survives a forget: the reset below clears only the state of the burst.
    ++events_;
    if (const std::uint64_t now_generation = generation.load(std::memory_order_relaxed);
        now_generation != generation_) {
        generation_ = now_generation;
        logged_ = false;
        held_ = 0;
    }
    // `logged_` covers a new or forgotten log, whose `window_start_` holds no usable start: its
    // first event opens a window.
    const bool in_window = logged_ && now - window_start_ < window_;
    if (in_window && lines_in_window_ >= lines_) {
        ++held_;
        return 0;
    }
    // The held events plus this one: with two lines a window and 1000 events in it, 998 are held,
    // and the next line stands for 999.
    const std::uint64_t stood_for = held_ + 1;
    held_ = 0;
    // Only the line that opens a window sets its start.
    if (!in_window) {
        window_start_ = now;
        lines_in_window_ = 0;
    }
    ++lines_in_window_;
    logged_ = true;
    return stood_for;
}
