// Base64 with the standard alphabet (A to Z, a to z, 0 to 9, "+", "/") and
// "=" padding: the one Base64 encoder of the daemon (message bodies, the
// repacker's archives, archive passwords).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qd {

// Appends the Base64 text of `in` to `out`, with `line_end` after every
// `line_length`th character written, also when that character is the last
// one; `line_length` 0 writes the text without line ends.
void base64_encode(std::string_view in, std::string& out, std::size_t line_length = 0,
                   std::string_view line_end = "\r\n");

} // namespace qd
