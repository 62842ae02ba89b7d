// The log lines a sibling daemon's answers, failures or silence can cause.
//
// A hostile or broken sibling decides how often these happen (a stream of
// answers for jobs nobody asked for, a link that fails at every connect,
// thousands of requests left unanswered), so each kind of line goes
// through a burst log of its own: at most `sibling_log_lines` lines of a
// kind per window (10 s), the rest counted into the next line. There is
// one Ostrel, one MelviD and one ULM per daemon, so one burst log per kind
// of line is one per source. Lines name the sibling, never an object.
#pragma once

#include "framework/burst_log.h"

#include <cstdint>

namespace qd::clients {

inline constexpr std::uint64_t sibling_log_lines = 10;

// A burst log for one kind of sibling line: `static` at the place of the
// line, so that every client of that sibling shares it.
inline cf_burst_log_t sibling_burst_log(cf_log_t::level_t level)
{
    return cf_burst_log_t(level, cf_burst_log_t::default_window, sibling_log_lines);
}

} // namespace qd::clients
