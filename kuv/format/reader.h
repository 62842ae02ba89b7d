// A bounded big-endian reader over part of a mapped database file. A read
// that does not fit gives 0 (or the bytes that remain, for strings) and
// consumes nothing, so it never reads past its range.
#pragma once

#include <cstdint>
#include <string>

namespace kuv::io {

class reader_t {
public:
    reader_t(const uint8_t* data, uint32_t length) : current_(data), remaining_(length) {}

    void skip(uint32_t n);
    uint8_t read_u8();
    uint16_t read_u16();
    uint32_t read_u32();
    // Up to the first NUL byte (consumed, not returned), or all that remains.
    std::string read_string();

    uint32_t remaining() const { return remaining_; }
    uint32_t position() const { return position_; }
    const uint8_t* current() const { return current_; }

private:
    const uint8_t* current_;
    uint32_t remaining_;
    uint32_t position_ = 0;
};

// Big-endian values at p given the bytes available there; too few give 0.
uint8_t get_u8(const uint8_t* p, uint32_t available);
uint16_t get_u16(const uint8_t* p, uint32_t available);
uint32_t get_u32(const uint8_t* p, uint32_t available);

} // namespace kuv::io
