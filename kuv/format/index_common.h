// Shared helpers of the section indexes: record ids (offsets from the first
// byte of the file) and the "file corrupted" failure with an index's context.
#pragma once

#include <cstdint>

#include "kuv/format/error.h"

namespace kuv::index {

inline uint32_t record_id(const uint8_t* base, const uint8_t* entry) { return uint32_t(entry - base); }

[[noreturn]] inline void corrupted(const char* context) { throw_error(error_t::file_corrupted, context); }

} // namespace kuv::index
