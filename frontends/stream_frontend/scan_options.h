// The scan options a new connection takes from its front end's seven
// configuration fields, read as they stand (an absent field gives 0 or
// false); `cure` stays at its schema default.
#pragma once

#include "ostk_client_ipc.pb.h"
#include "quild_config.pb.h"

#include <cstdint>

namespace qd::stream_frontend {

// The configuration getters of one front end's scan fields.
struct scan_fields_t {
    using number_t = std::uint32_t (qz::QuilDConfig::*)() const;
    using flag_t = bool (qz::QuilDConfig::*)() const;

    number_t scan_timeout_ms;
    flag_t heuristic_analysis;
    number_t packer_max_level;
    number_t archive_max_level;
    number_t mail_max_level;
    number_t container_max_level;
    number_t max_compression_ratio;
};

ot::ScanOptions make_scan_options(const qz::QuilDConfig& config, const scan_fields_t& fields);

} // namespace qd::stream_frontend
