// Query id bitmap; see query_ids.h.
#include "dns/query_ids.h"

#include "dns/random.h"

#include <bit>

namespace qz::dns::client {

namespace {
constexpr std::size_t word_count = query_ids_t::range / 64;
// Random draws before the bounded sweep: with few ids taken the first draw
// is free almost always.
constexpr int draws = 8;
} // namespace

bool query_ids_t::taken(uint16_t id) const { return !words_.empty() && (words_[id / 64] >> (id % 64)) & 1; }

void query_ids_t::mark(uint16_t id)
{
    if (words_.empty())
        words_.assign(word_count, 0);
    words_[id / 64] |= uint64_t(1) << (id % 64);
    ++count_;
}

std::optional<uint16_t> query_ids_t::take(uint16_t wanted)
{
    if (count_ == range)
        return std::nullopt;
    if (!taken(wanted)) {
        mark(wanted);
        return wanted;
    }
    for (int i = 0; i < draws; ++i) {
        const uint16_t id = random_u16();
        if (!taken(id)) {
            mark(id);
            return id;
        }
    }
    // Nearly full: one sweep over the words from a random one; some word
    // has a free bit, and in it a random free bit is taken.
    const std::size_t start = random_index(word_count);
    for (std::size_t n = 0; n < word_count; ++n) {
        const std::size_t w = (start + n) % word_count;
        const uint64_t free_bits = ~words_[w];
        if (free_bits == 0)
            continue;
        const int bits = std::popcount(free_bits);
        uint64_t rest = free_bits;
        for (std::size_t skip = random_index(static_cast<std::size_t>(bits)); skip > 0; --skip)
            rest &= rest - 1;
        const auto id = static_cast<uint16_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(rest)));
        mark(id);
        return id;
    }
    return std::nullopt; // not reached: count_ < range
}

void query_ids_t::release(uint16_t id)
{
    if (!taken(id))
        return;
    words_[id / 64] &= ~(uint64_t(1) << (id % 64));
    --count_;
}

} // namespace qz::dns::client
