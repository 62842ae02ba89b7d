// SHA-0, the Secure Hash Algorithm of FIPS 180 (1993), which hashes the
// category database files for their signature check. It differs from SHA-1
// only in the message schedule (no one-bit rotation). The byte count is kept
// modulo 2^32, which gives the FIPS 180 length field for inputs below 512 MiB.
#pragma once

#include <cstdint>

namespace kuv {

struct sha0_ctx {
    uint32_t h[5];
    uint32_t count;      // bytes hashed so far, modulo 2^32
    uint32_t word_index; // complete words in the current block
    uint32_t W[16];
    uint32_t bytes_left; // bytes still missing from the word being filled
};

void sha0_init(sha0_ctx* state);
void sha0_update(const uint8_t* data, uint32_t length, sha0_ctx* state);
void sha0_final(sha0_ctx* state);
void sha0_transform(sha0_ctx* state);

} // namespace kuv
