// Where to cut a text to at most `max_size` bytes without splitting a UTF-8
// sequence: the cut moves back over the continuation bytes (10xxxxxx) of a
// sequence that would straddle it. Bytes that are not UTF-8 are counted as
// they are; the reply writers of every front end cut their texts here.
#pragma once

#include <cstddef>
#include <string_view>

namespace qd {

// The length of the prefix of `text` to keep: `text.size()` when it fits.
std::size_t utf8_cut(std::string_view text, std::size_t max_size) noexcept;

} // namespace qd
