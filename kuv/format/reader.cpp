/*
 * Each fixed-width read decodes at the cursor through a bounds-checked get_ function, then calls
 * skip, which moves pointer, position and remainder together.
 */
#include "kuv/format/reader.h"

#include <cstring>

namespace kuv::io {

void reader_t::skip(uint32_t n)
{
    // Refused whole, not clamped: with 3 bytes left read_u32 gives 0, and a following read_u16
    // still gets the first two.
    if (n > remaining_)
        return;
    current_ += n;
    position_ += n;
    remaining_ -= n;
}

uint8_t reader_t::read_u8()
{
    uint8_t v = get_u8(current_, remaining_);
    skip(1);
    return v;
}

uint16_t reader_t::read_u16()
{
    uint16_t v = get_u16(current_, remaining_);
    skip(2);
    return v;
}

uint32_t reader_t::read_u32()
{
    uint32_t v = get_u32(current_, remaining_);
    skip(4);
    return v;
}

std::string reader_t::read_string()
{
    const void* nul = remaining_ ? std::memchr(current_, 0, remaining_) : nullptr;
    uint32_t len = nul ? uint32_t(static_cast<const uint8_t*>(nul) - current_) : remaining_;
    std::string s(reinterpret_cast<const char*>(current_), len);
    // For the bytes a, b, NUL, c the length is 2 and 3 bytes are skipped.
    skip(nul ? len + 1 : len);
    return s;
}

uint8_t get_u8(const uint8_t* p, uint32_t available) { return available >= 1 ? p[0] : 0; }

uint16_t get_u16(const uint8_t* p, uint32_t available) { return available >= 2 ? uint16_t((p[0] << 8) | p[1]) : 0; }

uint32_t get_u32(const uint8_t* p, uint32_t available)
{
    return available >= 4 ? (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3] : 0;
}

} // namespace kuv::io
