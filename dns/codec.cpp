// Field writers and readers of the DNS wire format.
#include "dns/codec.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace qz::dns {

namespace {
// Limits a cursor to its vector. The first test also prevents size - offset from wrapping. Size 3,
// offset 1 and remaining 100 give 2.
size_t clamp(size_t size, size_t offset, size_t remaining)
{
    if (offset >= size)
        return 0;
    return std::min(remaining, size - offset);
}
} // namespace

encoder_t::encoder_t(std::vector<uint8_t>& bytes, size_t offset, size_t remaining)
    : bytes_(&bytes), offset_(offset), remaining_(clamp(bytes.size(), offset, remaining))
{
}

encoder_t::encoder_t(const encoder_t& parent, uint64_t limit)
    : bytes_(parent.bytes_), offset_(parent.offset_),
      remaining_(static_cast<size_t>(std::min<uint64_t>(parent.remaining_, limit)))
{
}

// Every write and skip calls this before touching bytes or position, which is why a failed call
// leaves the cursor as it was.
void encoder_t::reserve(size_t n) const
{
    if (n > remaining_)
        throw std::overflow_error("overflow");
}

void encoder_t::skip(size_t n)
{
    reserve(n);
    offset_ += n;
    remaining_ -= n;
}

void encoder_t::write(const void* data, size_t n)
{
    reserve(n);
    // An empty vector may have a null data(), which memcpy must not be given even for zero bytes.
    if (n)
        std::memcpy(bytes_->data() + offset_, data, n);
    offset_ += n;
    remaining_ -= n;
}

void encoder_t::write_u8(uint8_t v) { write(&v, 1); }

void encoder_t::write_u16(uint16_t v)
{
    const uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    write(b, 2);
}

void encoder_t::write_u32(uint32_t v)
{
    const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                          static_cast<uint8_t>(v)};
    write(b, 4);
}

// Fills the body first and writes the length afterwards, when it is known. Two bytes written by a
// 16-bit block at offset 1 land at 3 and 4; then 0, 2 goes to 1 and 2, and skip(2) ends at 5. If
// fill throws, this cursor has not moved, though bytes beyond it may have changed.
void encoder_t::write_block(unsigned width, uint64_t limit, const fill_t& fill)
{
    encoder_t body = *this;
    body.skip(width);
    encoder_t child(body, limit);
    const size_t before = child.remaining_;
    fill(child);
    // The child could write at most limit bytes, so the count fits the length field and the casts
    // below lose nothing.
    const size_t count = before - child.remaining_;
    switch (width) {
    case 1:
        write_u8(static_cast<uint8_t>(count));
        break;
    case 2:
        write_u16(static_cast<uint16_t>(count));
        break;
    default:
        write_u32(static_cast<uint32_t>(count));
        break;
    }
    skip(count);
}

void encoder_t::write_block8(const fill_t& fill) { write_block(1, 0xff, fill); }
void encoder_t::write_block16(const fill_t& fill) { write_block(2, 0xffff, fill); }
void encoder_t::write_block32(const fill_t& fill) { write_block(4, 0xffffffffu, fill); }

decoder_t::decoder_t(const std::vector<uint8_t>& bytes, size_t offset, size_t remaining)
    : bytes_(&bytes), offset_(offset), remaining_(clamp(bytes.size(), offset, remaining))
{
}

// The child takes the parent's offset in the initializers, before the body moves the parent on. If
// n is too large, skip() throws and the parent stays put.
decoder_t::decoder_t(decoder_t& parent, size_t n) : bytes_(parent.bytes_), offset_(parent.offset_), remaining_(n)
{
    parent.skip(n);
}

void decoder_t::require(size_t n) const
{
    if (n > remaining_)
        throw_format_error();
}

void decoder_t::skip(size_t n)
{
    require(n);
    offset_ += n;
    remaining_ -= n;
}

void decoder_t::read(void* data, size_t n)
{
    require(n);
    if (n)
        std::memcpy(data, bytes_->data() + offset_, n);
    offset_ += n;
    remaining_ -= n;
}

void decoder_t::read_rest(std::vector<uint8_t>& out)
{
    // Sized to exactly what is left, so the read cannot fail on bounds and leaves the cursor at
    // its end.
    out.resize(remaining_);
    read(out.data(), out.size());
}

uint8_t decoder_t::read_u8()
{
    uint8_t v;
    read(&v, 1);
    return v;
}

uint16_t decoder_t::read_u16()
{
    uint8_t b[2];
    read(b, 2);
    return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

uint32_t decoder_t::read_u32()
{
    uint8_t b[4];
    read(b, 4);
    // Widened before shifting, since a top byte of 0x80 or more shifted by 24 would not fit a
    // signed int.
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}

uint16_t decoder_t::peek_u16() const
{
    // Reading from a copy leaves this cursor in place and keeps the bounds check.
    decoder_t copy = *this;
    return copy.read_u16();
}

uint8_t decoder_t::peek_u8() const
{
    require(1);
    return (*bytes_)[offset_];
}

void decoder_t::read_block8(const parse_t& parse)
{
    // Length and block are taken on a copy, so a length beyond the data throws with this cursor
    // unmoved. The copy is committed before parse runs, so afterwards the cursor stands behind the
    // block, however much parse consumed and even if it threw.
    decoder_t probe = *this;
    const size_t n = probe.read_u8();
    decoder_t block(probe, n);
    *this = probe;
    parse(block);
}

void decoder_t::read_block16(const parse_t& parse)
{
    decoder_t probe = *this;
    const size_t n = probe.read_u16();
    decoder_t block(probe, n);
    *this = probe;
    parse(block);
}

} // namespace qz::dns
