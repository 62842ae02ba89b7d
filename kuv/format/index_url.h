// The URL key sections of a category file: 19-byte records (type 4) of
// domain level, path length and MD5 key, or 27-byte records (type 5) that
// also name parameter groups in the type-0 section. Records of one (level,
// path length) pair form a run sorted by digest; a lookup tries the address
// levels 255 (IPv4) and 254 (IPv6) for the URL's addresses, then the domain
// levels up to the URL's level count, each with path lengths up to the
// URL's, and the first hit wins. A type-5 record matches only when one of
// its groups lists parameters all present in the URL. Bad sections fail
// with "KuvFileURLIndex: file corrupted".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "kuv/format/content.h"
#include "kuv/url/url.h"

namespace kuv::index {

class url_t {
public:
    static constexpr uint32_t ipv4_domain_level = 255;
    static constexpr uint32_t ipv6_domain_level = 254;
    static constexpr uint32_t record_size = 19;
    static constexpr uint32_t record_size_with_params = 27;

    url_t() : key_(record_size_with_params) {}

    // type: 4 or 5.
    void load(const content_t& content, int type);
    // Writes the key buffer and fills the URL's caches: one lookup at a time.
    uint32_t lookup(const std::shared_ptr<kuv::url_t>& url);
    size_t size() const { return count_; }

private:
    struct run_t {
        const uint8_t* first;
        uint32_t count;
    };

    uint32_t search(const run_t& run, const std::vector<unsigned char>& digest, const std::shared_ptr<kuv::url_t>& url);
    bool params_match(const uint8_t* record, const std::shared_ptr<kuv::url_t>& url);

    const uint8_t* records_ = nullptr;
    const uint8_t* groups_ = nullptr;
    uint32_t count_ = 0;
    std::map<uint32_t, std::map<uint32_t, run_t>> runs_;
    std::vector<unsigned char> key_;
    const uint8_t* base_ = nullptr;
};

} // namespace kuv::index
