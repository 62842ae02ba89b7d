// The address sections of a category file: IPv4 addresses (type 2, 4 bytes,
// ascending as big-endian numbers) and IPv6 address digests (type 3, the MD5
// of the 16 address bytes, ascending byte by byte), searched by binary
// search. A size that is not a multiple of the entry fails with
// "KuvFileIPv4Index" or "KuvFileIPv6Index": file corrupted.
#pragma once

#include <cstdint>
#include <vector>

#include "kuv/format/content.h"

namespace kuv::index {

class ipv4_t {
public:
    void load(const content_t& content);
    // address: 4 bytes in network byte order.
    uint32_t lookup(const unsigned char* address) const;
    size_t size() const { return count_; }

private:
    uint32_t count_ = 0;
    const uint8_t* data_ = nullptr;
    const uint8_t* base_ = nullptr;
};

class ipv6_t {
public:
    void load(const content_t& content);
    // digest: the MD5 of the 16 address bytes; any other length finds nothing.
    uint32_t lookup(const std::vector<unsigned char>& digest) const;
    size_t size() const { return count_; }

private:
    uint32_t count_ = 0;
    const uint8_t* data_ = nullptr;
    const uint8_t* base_ = nullptr;
};

} // namespace kuv::index
