/*
 * Hashes a byte stream in 64-byte blocks. sha0_update collects bytes in W until a block is full
 * and compresses whole blocks directly from the input when none is under way. sha0_final adds the
 * end marker and bit length and leaves the digest in h, so a state needs sha0_init before it takes
 * another message.
 */
#include "kuv/crypto/sha0.h"

namespace kuv {

namespace {

inline uint32_t rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

void compress(uint32_t h[5], const uint32_t block[16])
{
    uint32_t w[80];
    for (int t = 0; t < 16; ++t)
        w[t] = block[t];
    for (int t = 16; t < 80; ++t)
        w[t] = w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16];
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int t = 0; t < 80; ++t) {
        uint32_t f, k;
        if (t < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (t < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        uint32_t temp = rotl(a, 5) + f + e + w[t] + k;
        e = d;
        d = c;
        c = rotl(b, 30);
        b = a;
        a = temp;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
}

inline void push_byte(sha0_ctx* s, uint8_t byte)
{
    // Four shifts push out whatever the word held before, so W needs no clearing between blocks.
    s->W[s->word_index] = (s->W[s->word_index] << 8) | byte;
    if (--s->bytes_left == 0) {
        s->bytes_left = 4;
        if (++s->word_index == 16) {
            sha0_transform(s);
            s->word_index = 0;
        }
    }
}

} // namespace

void sha0_init(sha0_ctx* s)
{
    s->h[0] = 0x67452301;
    s->h[1] = 0xEFCDAB89;
    s->h[2] = 0x98BADCFE;
    s->h[3] = 0x10325476;
    s->h[4] = 0xC3D2E1F0;
    s->count = 0;
    for (auto& w : s->W)
        w = 0;
    s->word_index = 0;
    s->bytes_left = 4;
}

void sha0_transform(sha0_ctx* s) { compress(s->h, s->W); }

void sha0_update(const uint8_t* data, uint32_t length, sha0_ctx* s)
{
    if (length == 0)
        return;
    s->count += length;
    // Fill the block that is under way byte by byte.
    while (length > 0 && (s->word_index != 0 || s->bytes_left != 4)) {
        push_byte(s, *data++);
        --length;
    }
    // Whole blocks straight from the input.
    while (length >= 64) {
        // Assembling words from bytes gives big-endian values on any host and needs no alignment
        // of data.
        uint32_t block[16];
        for (int t = 0; t < 16; ++t)
            block[t] = (uint32_t(data[4 * t]) << 24) | (uint32_t(data[4 * t + 1]) << 16) |
                       (uint32_t(data[4 * t + 2]) << 8) | uint32_t(data[4 * t + 3]);
        compress(s->h, block);
        data += 64;
        length -= 64;
    }
    while (length > 0) {
        push_byte(s, *data++);
        --length;
    }
}

void sha0_final(sha0_ctx* s)
{
    // The end marker goes into the current word; the word is then aligned so
    // that its bytes stand in its high end.
    s->W[s->word_index] = (s->W[s->word_index] << 8) | 0x80;
    --s->bytes_left;
    // After the single byte "a" the word is 0x6180 with two bytes missing, and the shift by 16
    // makes it 0x61800000.
    s->W[s->word_index] <<= 8 * s->bytes_left;
    ++s->word_index;
    for (uint32_t i = s->word_index; i < 16; ++i)
        s->W[i] = 0;
    // Words 14 and 15 are kept for the length. With 55 bytes the marker ends word 13 and
    // everything fits; with 56 it opens word 14, so the length needs another block.
    if (s->word_index > 14) {
        sha0_transform(s);
        for (auto& w : s->W)
            w = 0;
    }
    s->W[14] = 0;
    s->W[15] = s->count * 8;
    sha0_transform(s);
    s->word_index = 0;
    s->bytes_left = 4;
}

} // namespace kuv
