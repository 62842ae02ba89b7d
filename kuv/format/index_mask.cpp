/*
 * Finds the network that holds an address. IPv4 records are searched by number in one sorted run,
 * and the mask is applied to the single candidate; IPv6 groups store only digests, so the address
 * is masked and hashed anew for each nonempty group tried. Both indexes point into the file's
 * memory, which must outlive them.
 */
#include "kuv/format/index_mask.h"

#include <cstring>

#include "kuv/crypto/digest.h"
#include "kuv/format/index_common.h"
#include "kuv/format/reader.h"

namespace kuv::index {

void ipv4_mask_t::load(const content_t& content)
{
    count_ = 0;
    data_ = nullptr;
    base_ = content.content().data;
    const section_t* s = content.section(6);
    if (!s || s->size == 0)
        return;
    if (s->size % 5 != 0)
        corrupted("KuvFileIPv4MaskIndex");
    data_ = s->data;
    count_ = s->size / 5;
}

uint32_t ipv4_mask_t::lookup(const unsigned char* address) const
{
    if (!address || count_ == 0)
        return 0;
    const uint32_t x = io::get_u32(address, 4);
    uint32_t lo = 0, hi = count_; // first record whose network is above x
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (io::get_u32(data_ + 5 * size_t(mid), 4) <= x)
            lo = mid + 1;
        else
            hi = mid;
    }
    // No network starts at or below x; without this test lo - 1 would wrap.
    if (lo == 0)
        return 0;
    const uint8_t* rec = data_ + 5 * size_t(lo - 1);
    // The outer modulo keeps the shift below 32, beyond which it is undefined. Prefix 24 shifts by
    // 8 and gives 0xFFFFFF00; prefixes 32 and 0 both shift by 0 and compare all bits.
    const uint32_t mask = 0xFFFFFFFFu << ((32u - rec[4]) % 32u);
    return (x & mask) == io::get_u32(rec, 4) ? record_id(base_, rec) : 0;
}

void ipv6_mask_t::load(const content_t& content)
{
    groups_.clear();
    base_ = content.content().data;
    const section_t* s = content.section(7);
    if (!s || s->size == 0)
        return;
    io::reader_t reader(s->data, s->size);
    const uint32_t count = reader.read_u8();
    for (uint32_t i = 0; i < count; ++i) {
        if (reader.remaining() < 5)
            corrupted("KuvFileIPv6MaskIndex");
        group_t g;
        g.prefix = reader.read_u8();
        g.count = reader.read_u32();
        g.digests = reader.current();
        // The product is taken in 64 bits so that a huge count cannot wrap past the test. Once it
        // has passed, the 32-bit product given to skip fits too.
        if (uint64_t(reader.remaining()) < 16 * uint64_t(g.count))
            corrupted("KuvFileIPv6MaskIndex");
        reader.skip(16 * g.count);
        groups_.push_back(g);
    }
}

uint32_t ipv6_mask_t::lookup(const unsigned char* address) const
{
    if (!address)
        return 0;
    for (const auto& g : groups_) {
        if (g.count == 0)
            continue;
        unsigned char masked[16];
        std::memcpy(masked, address, 16);
        const unsigned p = g.prefix > 128 ? 128 : g.prefix;
        if (p == 0) {
            std::memset(masked, 0, 16);
        } else {
            // k is the last byte that keeps any bits, and keep is how many. For p = 20, k = 2 and
            // keep = 4, so byte 2 is masked with 0xF0 and bytes 3 to 15 are cleared. p = 0 has its
            // own branch because p - 1 would wrap.
            const unsigned k = (p - 1) / 8, keep = (p - 1) % 8 + 1;
            masked[k] &= uint8_t(0xFF << (8 - keep));
            for (unsigned j = k + 1; j < 16; ++j)
                masked[j] = 0;
        }
        const digest_t d = md5_digest(masked, 16);
        uint32_t lo = 0, hi = g.count;
        while (lo < hi) {
            const uint32_t mid = lo + (hi - lo) / 2;
            if (std::memcmp(g.digests + 16 * size_t(mid), d.data(), 16) < 0)
                lo = mid + 1;
            else
                hi = mid;
        }
        if (lo < g.count && std::memcmp(g.digests + 16 * size_t(lo), d.data(), 16) == 0)
            return record_id(base_, g.digests + 16 * size_t(lo));
    }
    return 0;
}

size_t ipv6_mask_t::size() const
{
    size_t n = 0;
    for (const auto& g : groups_)
        n += g.count;
    return n;
}

} // namespace kuv::index
