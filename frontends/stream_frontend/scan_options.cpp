/*
 * Builds one scan options message by calling, on the given configuration, the getters that a front
 * end's table of member pointers selects.
 */
#include "frontends/stream_frontend/scan_options.h"

namespace qd::stream_frontend {

ot::ScanOptions make_scan_options(const qz::QuilDConfig& config, const scan_fields_t& fields)
{
    ot::ScanOptions options;
    // Each pointer in `fields` must be set: a member left out of its initializer is null, and
    // calling through it is undefined.
    options.set_scan_timeout_ms((config.*fields.scan_timeout_ms)());
    options.set_heuristic_analysis((config.*fields.heuristic_analysis)());
    options.set_packer_max_level((config.*fields.packer_max_level)());
    options.set_archive_max_level((config.*fields.archive_max_level)());
    options.set_mail_max_level((config.*fields.mail_max_level)());
    options.set_container_max_level((config.*fields.container_max_level)());
    options.set_max_compression_ratio((config.*fields.max_compression_ratio)());
    return options;
}

} // namespace qd::stream_frontend
