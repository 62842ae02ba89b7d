/*
 * Logs at most `lines_` events per window and counts the rest into the next line logged.
 */
#include "net/burst_log.h"

namespace qd::net::stream {

bool burst_log_t::note(const std::string& text, clock_t::time_point now)
{
    ++events_;
    const bool in_window = logged_ && now - window_start_ < window_;
    if (in_window && lines_in_window_ >= lines_) {
        ++held_;
        return false;
    }
    if (held_ == 0)
        cf_log_t::log(level_, text);
    else
        cf_log_t::log(level_, text, " (", held_ + 1, " since the last report)");
    held_ = 0;
    // Only a logged line opens a window; held events never extend it.
    if (!in_window) {
        window_start_ = now;
        lines_in_window_ = 0;
    }
    ++lines_in_window_;
    logged_ = true;
    return true;
}

} // namespace qd::net::stream
