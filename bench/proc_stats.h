// What the load generators measure: the daemon's peak resident size and the
// CPU time it has used (from /proc), and percentiles of their samples.
#pragma once

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <unistd.h>

namespace qd::bench {

// A "/proc/PID/status" line's value in kB (`key` such as "VmHWM:"), -1
// when the process cannot be read.
inline long status_kb(long pid, const std::string& key)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0)
            return std::strtol(line.c_str() + key.size(), nullptr, 10);
    return -1;
}

// VmHWM in kB, -1 when the process cannot be read.
inline long peak_rss_kb(long pid) { return status_kb(pid, "VmHWM:"); }

// Starts this process's VmHWM afresh from its present resident size.
inline void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// User plus system CPU seconds, -1 when the process cannot be read.
inline double cpu_seconds(long pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    // Fields after the name: state is field 3; utime 14 and stime 15.
    for (int n = 3; n <= 15 && fields >> field; ++n) {
        if (n == 14)
            utime = std::stoul(field);
        else if (n == 15)
            stime = std::stoul(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// The p-th percentile (nearest rank) of a sorted sample; 0 when empty.
inline double percentile(const std::vector<double>& sorted, double p)
{
    if (sorted.empty())
        return 0;
    const auto rank = std::size_t(std::ceil(p / 100.0 * double(sorted.size())));
    return sorted[std::min(sorted.size() - 1, rank == 0 ? 0 : rank - 1)];
}

} // namespace qd::bench
