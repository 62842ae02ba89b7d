// The network sections of a category file. IPv4 networks (type 6): 5-byte
// records, network address and prefix, ascending by address; a lookup tests
// only the record with the greatest address not above the one sought, with
// the prefix taken modulo 32 (0 compares all 32 bits). IPv6 networks (type
// 7): groups of one prefix length each, holding sorted MD5 digests of the
// masked network addresses; the first group with a hit decides. A bad
// section fails with "KuvFileIPv4MaskIndex" or "KuvFileIPv6MaskIndex".
#pragma once

#include <cstdint>
#include <vector>

#include "kuv/format/content.h"

namespace kuv::index {

class ipv4_mask_t {
public:
    void load(const content_t& content);
    uint32_t lookup(const unsigned char* address) const; // 4 bytes
    size_t size() const { return count_; }

private:
    uint32_t count_ = 0;
    const uint8_t* data_ = nullptr;
    const uint8_t* base_ = nullptr;
};

class ipv6_mask_t {
public:
    struct group_t {
        uint8_t prefix;
        uint32_t count;
        const uint8_t* digests;
    };

    void load(const content_t& content);
    // 16 bytes. A prefix above 128 compares all 128 bits.
    uint32_t lookup(const unsigned char* address) const;
    size_t size() const;

private:
    std::vector<group_t> groups_;
    const uint8_t* base_ = nullptr;
};

} // namespace kuv::index
