// For the libFuzzer programs: a log sink that drops every line, so that the
// lines a decoder logs for hostile input are neither held in memory (the
// logger holds lines until a sink is installed) nor printed per run.
#pragma once

#include "framework/log.h"

#include <memory>

namespace qd::fuzz {

inline void quiet_log()
{
    struct null_sink_t final : cf_log_t {
        void open() override {}
        void sink_write(level_t, const std::string&) override {}
        void sink_write(const std::string&, int, const std::string&) override {}
        void sink_no_memory() noexcept override {}
    };
    cf_log_t::install(std::make_shared<null_sink_t>());
    cf_log_t::level_ = cf_log_t::Error;
}

// quiet_log() on a program's first input, the first line of its
// LLVMFuzzerTestOneInput.
inline void quiet_log_once()
{
    static const bool quiet = (quiet_log(), true);
    (void)quiet;
}

} // namespace qd::fuzz
