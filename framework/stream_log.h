// Lines that libraries write to std::cerr (ctemplate reports a template it
// cannot find or parse there) become the daemon's own log lines, in its
// format and sinks, instead of raw bytes on standard error.
//
// `stream_log_buffer_t` cuts what it is given into lines; a line starting
// with "ERROR: " or "FATAL: " is logged at Error, "WARNING: " at Warning,
// "INFO: " at Info (the prefix dropped), any other at Warning. Each thread
// collects its own line; a line is bounded (`max_line`): what comes past it
// is cut off into a line of its own.
#pragma once

#include "framework/log.h"

#include <cstddef>
#include <streambuf>
#include <string>

class stream_log_buffer_t final : public std::streambuf {
public:
    static constexpr std::size_t max_line = 4096;

    // The level and the text of one line, as described above.
    static cf_log_t::level_t level_of(std::string& line);

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;
};

// Points std::cerr at a process-wide `stream_log_buffer_t`.
void install_stream_log();
