// Bounded big-endian cursors over the DNS wire format (RFC 1035).
//
// An encoder writes into a byte vector that the caller has sized; it never
// grows or shrinks it. Running out of room is std::overflow_error("overflow")
// and writes nothing. A decoder reads from a vector that holds one DNS
// message starting at index 0 (compression pointers are resolved against the
// whole vector); reading past its end throws the FormErr system_error of
// rcode.h and consumes nothing. Both are small values: copy one to try an
// operation, assign the copy back to commit it.
#pragma once

#include "dns/rcode.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace qz::dns {

class encoder_t {
public:
    using fill_t = std::function<void(encoder_t&)>;

    // The cursor covers [offset, offset + remaining), clamped to the vector.
    encoder_t(std::vector<uint8_t>& bytes, size_t offset, size_t remaining);
    // A child: same vector and position, at most `limit` bytes to write.
    encoder_t(const encoder_t& parent, uint64_t limit);
    encoder_t(const encoder_t&) = default;
    encoder_t& operator=(const encoder_t&) = default;

    void skip(size_t n);
    void write(const void* data, size_t n);
    void write(const std::vector<uint8_t>& data) { write(data.data(), data.size()); }
    void write_u8(uint8_t v);
    void write_u16(uint16_t v);
    void write_u32(uint32_t v);

    // A length field of 1, 2 or 4 bytes followed by what `fill` writes.
    void write_block8(const fill_t& fill);
    void write_block16(const fill_t& fill);
    void write_block32(const fill_t& fill);

    std::vector<uint8_t>& bytes() const { return *bytes_; }
    size_t offset() const { return offset_; }
    size_t remaining() const { return remaining_; }

private:
    void reserve(size_t n) const;
    void write_block(unsigned width, uint64_t limit, const fill_t& fill);

    std::vector<uint8_t>* bytes_;
    size_t offset_;
    size_t remaining_;
};

class decoder_t {
public:
    using parse_t = std::function<void(decoder_t&)>;

    // The cursor covers [offset, offset + remaining), clamped to the vector.
    decoder_t(const std::vector<uint8_t>& bytes, size_t offset, size_t remaining);
    // Over the whole vector.
    explicit decoder_t(const std::vector<uint8_t>& bytes) : decoder_t(bytes, 0, bytes.size()) {}
    // A child over the next n bytes of the parent, which skips them.
    decoder_t(decoder_t& parent, size_t n);
    decoder_t(const decoder_t&) = default;
    decoder_t& operator=(const decoder_t&) = default;

    void skip(size_t n);
    void read(void* data, size_t n);
    // Reads as many bytes as `out` holds.
    void read(std::vector<uint8_t>& out) { read(out.data(), out.size()); }
    void read_rest(std::vector<uint8_t>& out);
    uint8_t read_u8();
    uint16_t read_u16();
    uint32_t read_u32();
    uint16_t peek_u16() const;
    uint8_t peek_u8() const;

    void read_block8(const parse_t& parse);
    void read_block16(const parse_t& parse);

    const std::vector<uint8_t>& bytes() const { return *bytes_; }
    const uint8_t* data() const { return bytes_->data() + offset_; }
    size_t offset() const { return offset_; }
    size_t remaining() const { return remaining_; }

private:
    void require(size_t n) const;

    const std::vector<uint8_t>* bytes_;
    size_t offset_;
    size_t remaining_;
};

} // namespace qz::dns
