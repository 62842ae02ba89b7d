#include "net/burst_log.h"

namespace qd::net::stream {

bool burst_log_t::note(const std::string& text, clock_t::time_point now)
{
    ++events_;
    if (logged_ && now - last_line_ < window_) {
        ++held_;
        return false;
    }
    if (held_ == 0)
        cf_log_t::log(level_, text);
    else
        cf_log_t::log(level_, text, " (", held_ + 1, " since the last report)");
    held_ = 0;
    logged_ = true;
    last_line_ = now;
    return true;
}

} // namespace qd::net::stream
