/*
 * Looks a URL up by digests of its host suffixes, or addresses, joined with path prefixes. Loading
 * checks the section and splits it into runs of records with equal level and path length; a lookup
 * goes through the runs that can apply, makes one digest for each and searches that run. Type 5
 * records must also pass a test on the URL's parameters. key_ is scratch space shared by search
 * and params_match, so two lookups on one index must not run at the same time.
 */
#include "kuv/format/index_url.h"

#include <cstdlib>
#include <cstring>

#include "kuv/format/index_common.h"
#include "kuv/format/reader.h"

namespace kuv::index {

namespace {

constexpr const char* context = "KuvFileURLIndex";

// Skips the level and path length, 3 bytes that are equal throughout a run and are not filled in
// the key.
int compare_digest(const void* key, const void* record)
{
    return std::memcmp(static_cast<const uint8_t*>(key) + 3, static_cast<const uint8_t*>(record) + 3, 16);
}

// For every offset o of the parameter-group section, how many well-formed
// groups follow one another from o (0 when the group at o does not fit).
// Made once per load so that checking every record costs one step each,
// however the records' groups overlap.
std::vector<uint32_t> group_chains(const uint8_t* data, uint32_t size)
{
    // The extra last element stays 0 and ends the chain of a group that stops exactly at the end.
    std::vector<uint32_t> chain(size_t(size) + 1, 0);
    // Goes backwards so that chain[end] is known when needed. With one-digest groups at 0 and 17
    // in 34 bytes, chain[17] = 1 and chain[0] = 2.
    for (uint32_t o = size; o-- > 0;) {
        const uint64_t end = uint64_t(o) + 1 + 16 * uint64_t(data[o]);
        chain[o] = end <= size ? 1 + chain[end] : 0;
    }
    return chain;
}

} // namespace

void url_t::load(const content_t& content, int type)
{
    records_ = groups_ = nullptr;
    count_ = 0;
    runs_.clear();
    base_ = content.content().data;
    const section_t* s = content.section(type);
    if (!s || s->size == 0)
        return;
    const uint32_t r = type == 5 ? record_size_with_params : record_size;
    if (s->size % r != 0)
        corrupted(context);
    const uint32_t count = s->size / r;

    if (type == 5) {
        const section_t* g = content.section(0);
        if (!g || g->size == 0)
            corrupted(context);
        const std::vector<uint32_t> chain = group_chains(g->data, g->size);
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t* rec = s->data + size_t(i) * r;
            const uint32_t offset = io::get_u32(rec + 19, 4), groups = io::get_u32(rec + 23, 4);
            if (offset >= g->size || groups > chain[offset])
                corrupted(context);
        }
        groups_ = g->data;
    }

    // All checks that refuse a section come before this loop, so a refused file leaves no runs
    // behind.
    for (uint32_t i = 0; i < count;) {
        const uint8_t* first = s->data + size_t(i) * r;
        uint32_t n = 1;
        while (i + n < count && std::memcmp(first, s->data + size_t(i + n) * r, 3) == 0)
            ++n;
        // A later run with the same level and length replaces the earlier one, so such records
        // must lie together in the file.
        runs_[first[0]][io::get_u16(first + 1, 2)] = run_t{first, n};
        i += n;
    }
    records_ = s->data;
    count_ = count;
}

uint32_t url_t::search(const run_t& run, const std::vector<unsigned char>& digest,
                       const std::shared_ptr<kuv::url_t>& url)
{
    const uint32_t r = groups_ ? record_size_with_params : record_size;
    // params_match shrinks the buffer to 16 bytes, so the size is set anew for each search.
    key_.resize(r);
    if (digest.size() != 16)
        return 0;
    std::memcpy(key_.data() + 3, digest.data(), 16);
    const void* found = std::bsearch(key_.data(), run.first, run.count, r, compare_digest);
    if (!found)
        return 0;
    const uint8_t* rec = static_cast<const uint8_t*>(found);
    if (groups_ && !params_match(rec, url))
        return 0;
    return record_id(base_, rec);
}

// One group with all its digests among the URL's parameters is enough. An empty group matches at
// once; a record with no groups never does.
bool url_t::params_match(const uint8_t* record, const std::shared_ptr<kuv::url_t>& url)
{
    const uint8_t* p = groups_ + io::get_u32(record + 19, 4);
    const uint32_t groups = io::get_u32(record + 23, 4);
    key_.resize(16);
    const auto& have = url->param_hashes();
    for (uint32_t g = 0; g < groups; ++g) {
        const uint32_t c = *p;
        bool all = true;
        for (uint32_t j = 0; j < c && all; ++j) {
            std::memcpy(key_.data(), p + 1 + 16 * size_t(j), 16);
            all = have.count(key_) != 0;
        }
        if (all)
            return true;
        p += 1 + 16 * size_t(c);
    }
    return false;
}

// Addresses go before domains, and within each the first hit wins. The breaks need levels and path
// lengths in ascending order. A record that fails its parameters gives 0, so the search goes on
// with the next run.
uint32_t url_t::lookup(const std::shared_ptr<kuv::url_t>& url)
{
    if (!url)
        return 0;
    const uint32_t path_length = uint32_t(url->url().path().size());

    // Address pass.
    if (runs_.count(ipv4_domain_level) || runs_.count(ipv6_domain_level)) {
        for (const auto& ip : url->ips()) {
            if (!ip)
                continue;
            const uint32_t level = ip->kind() == ip_t::ipv6 ? ipv6_domain_level : ipv4_domain_level;
            auto lv = runs_.find(level);
            if (lv == runs_.end())
                continue;
            for (const auto& [d, run] : lv->second) {
                if (d > path_length)
                    break;
                if (uint32_t id = search(run, url->ip_hash(ip, d), url))
                    return id;
            }
        }
    }

    // Domain pass.
    const uint32_t levels = url->domain_levels();
    for (const auto& [level, by_length] : runs_) {
        if (level > levels)
            break;
        for (const auto& [d, run] : by_length) {
            if (d > path_length)
                break;
            if (uint32_t id = search(run, url->hash(level, d), url))
                return id;
        }
    }
    return 0;
}

} // namespace kuv::index
