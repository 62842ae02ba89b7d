// A text of any size as it goes into a log line: rule sets, message bodies,
// what a peer sent. A peer must not be able to grow the log by sending
// more; the operator still sees how much there was.
//
//   log_cut("abc", 512)        "abc"
//   log_cut(600 bytes, 512)    the first 512 bytes (never half a UTF-8
//                              sequence), then "... (600 bytes)"
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qd {

inline constexpr std::size_t log_cut_size = 512;

std::string log_cut(std::string_view text, std::size_t max_size = log_cut_size);

} // namespace qd
