/*
 * Finds exact addresses by binary search over the section bytes as they lie in the file's memory.
 * Loading only checks the size and keeps pointers, so that memory must outlive the index. A hit
 * returns the entry's offset in the file, a miss 0.
 */
#include "kuv/format/index_ip.h"

#include <cstring>

#include "kuv/format/index_common.h"
#include "kuv/format/reader.h"

namespace kuv::index {

void ipv4_t::load(const content_t& content)
{
    count_ = 0;
    data_ = nullptr;
    base_ = content.content().data;
    const section_t* s = content.section(2);
    if (!s || s->size == 0)
        return;
    if (s->size % 4 != 0)
        corrupted("KuvFileIPv4Index");
    data_ = s->data;
    count_ = s->size / 4;
}

uint32_t ipv4_t::lookup(const unsigned char* address) const
{
    if (!address || count_ == 0)
        return 0;
    const uint32_t x = io::get_u32(address, 4);
    uint32_t lo = 0, hi = count_; // first entry not less than x
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (io::get_u32(data_ + 4 * size_t(mid), 4) < x)
            lo = mid + 1;
        else
            hi = mid;
    }
    // lo equals count_ when every entry is below x, so the range test must come before the read.
    if (lo < count_ && std::memcmp(data_ + 4 * size_t(lo), address, 4) == 0)
        return record_id(base_, data_ + 4 * size_t(lo));
    return 0;
}

void ipv6_t::load(const content_t& content)
{
    count_ = 0;
    data_ = nullptr;
    base_ = content.content().data;
    const section_t* s = content.section(3);
    if (!s || s->size == 0)
        return;
    if (s->size % 16 != 0)
        corrupted("KuvFileIPv6Index");
    data_ = s->data;
    count_ = s->size / 16;
}

uint32_t ipv6_t::lookup(const std::vector<unsigned char>& digest) const
{
    // The comparisons below read 16 bytes of the digest, so any other length must end here.
    if (digest.size() != 16 || count_ == 0)
        return 0;
    uint32_t lo = 0, hi = count_;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (std::memcmp(data_ + 16 * size_t(mid), digest.data(), 16) < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo < count_ && std::memcmp(data_ + 16 * size_t(lo), digest.data(), 16) == 0)
        return record_id(base_, data_ + 16 * size_t(lo));
    return 0;
}

} // namespace kuv::index
