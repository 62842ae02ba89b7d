/*
 * Inflates the blobs of section 8 into a map from record id to bytes, so that a lookup is a map
 * search with no decoding. Loading starts from an empty map, so an absent section or a zero count
 * leaves nothing of an earlier file.
 */
#include "kuv/format/index_extra.h"

#include "kuv/format/index_common.h"
#include "kuv/format/reader.h"
#include "kuv/format/zlib.h"

namespace kuv::index {

namespace {
constexpr const char* context = "KuvFileExtraIndex";
}

void extra_t::load(const content_t& content)
{
    entries_.clear();
    const section_t* s = content.section(8);
    if (!s)
        return;
    const uint32_t y = s->size;
    if (y < 4)
        corrupted(context);
    const uint8_t* d = s->data;
    const uint32_t k = io::get_u32(d, 4);
    if (k == 0)
        return;
    // Twelve bytes an entry cover its id, its offset and a length word, so the id and offset reads
    // below stay inside the section. With k = 1 a 12-byte section has 8 bytes after the count and
    // is refused.
    if (uint64_t(y) - 4 < 12 * uint64_t(k))
        corrupted(context);
    size_t total = 0;
    for (uint32_t j = 0; j < k; ++j) {
        const uint32_t key = io::get_u32(d + 4 + 4 * size_t(j), 4);
        const uint32_t off = io::get_u32(d + 4 + 4 * size_t(k) + 4 * size_t(j), 4);
        if (uint64_t(off) + 4 > y)
            corrupted(context);
        const uint32_t len = io::get_u32(d + off, 4);
        // A zero length stores nothing and leaves an earlier blob of the same key in place.
        if (len == 0)
            continue;
        // off + 4 <= y holds here, so the subtraction cannot wrap, as the sum off + 4 + len could.
        if (len > y - off - 4)
            corrupted(context);
        trq::utils::zlib::decoder_t decoder;
        // The decoder stops exactly at its limit, so total never passes the
        // bound and the room left cannot wrap.
        decoder.set_max_output(total < max_total_output ? max_total_output - total : 0);
        const auto& out = decoder.decode(d + off + 4, len);
        auto& entry = entries_[key];
        total -= entry.size(); // a later entry of the same key replaces the earlier
        entry = out;
        total += out.size();
    }
}

const std::vector<unsigned char>* extra_t::lookup(uint32_t record_id) const
{
    if (record_id == 0)
        return nullptr;
    auto it = entries_.find(record_id);
    return it == entries_.end() ? nullptr : &it->second;
}

} // namespace kuv::index
