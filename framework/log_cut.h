// A text of any size as it goes into a log line: rule sets, message bodies,
// what a peer sent. A peer must not be able to grow the log by sending
// more; the operator still sees how much there was.
//
//   cf_log_t::log(cf_log_t::Debug, "header: ", log_cut(value));
//   log_cut("abc", 512)        "abc"
//   log_cut(600 bytes, 512)    the first 512 bytes (never half a UTF-8
//                              sequence), then "... (600 bytes)"
//
// Nothing is copied until the line is written (a line below the log level
// costs nothing): `log_cut` only refers to the text, which must live until
// then, as a temporary does to the end of the statement.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>

namespace qd {

inline constexpr std::size_t log_cut_size = 512;

struct log_cut_t {
    std::string_view text;
    std::size_t max_size;

    std::string str() const;
};

inline log_cut_t log_cut(std::string_view text, std::size_t max_size = log_cut_size) { return {text, max_size}; }

std::ostream& operator<<(std::ostream& out, const log_cut_t& cut);

} // namespace qd
