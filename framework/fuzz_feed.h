// For the libFuzzer programs: an input fed to a decoder in chunks whose size
// its first byte picks, as reads from a socket or a file cut it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace qd::fuzz {

// Calls feed(bytes, count) over data[1..size) in chunks of data[0] + 1
// bytes while feed returns true; nothing for an empty input.
template <class Feed>
void feed_in_chunks(const uint8_t* data, std::size_t size, Feed&& feed)
{
    if (size == 0)
        return;
    const std::size_t chunk = std::size_t(data[0]) + 1;
    const char* p = reinterpret_cast<const char*>(data + 1);
    for (std::size_t left = size - 1; left > 0;) {
        const std::size_t n = std::min(chunk, left);
        if (!feed(p, n))
            return;
        p += n;
        left -= n;
    }
}

} // namespace qd::fuzz
