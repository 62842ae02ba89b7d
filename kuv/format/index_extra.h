// The extra data section (type 8) of a category file: K record ids, K
// offsets, and at each offset a length and that many bytes of raw deflate
// (sync-flushed, no final block) holding JSON text. Every entry is inflated
// once at load. Bad sizes fail with "KuvFileExtraIndex: file corrupted"; a
// blob that does not inflate throws trq::utils::zlib::exception_t. What a
// file's entries may inflate to together is bounded (max_total_output).
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "kuv/format/content.h"

namespace kuv::index {

class extra_t {
public:
    static constexpr size_t max_total_output = size_t(64) << 20;

    void load(const content_t& content);
    // Null for record id 0 and for a record without extra data.
    const std::vector<unsigned char>* lookup(uint32_t record_id) const;
    size_t size() const { return entries_.size(); }

private:
    std::map<uint32_t, std::vector<unsigned char>> entries_;
};

} // namespace kuv::index
