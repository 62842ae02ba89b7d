/*
 * Checks SHA-0 against published digests and then against itself, with the same data fed in random
 * pieces. hash_once does init, one update and final; its result is the reference for the split
 * runs.
 */
#include "kuv/crypto/sha0.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace kuv {
namespace {

std::string hex_words(const sha0_ctx& s)
{
    std::string out;
    // Holds a space, eight hex digits and the terminator.
    char buf[10];
    for (int i = 0; i < 5; ++i) {
        std::snprintf(buf, sizeof buf, "%s%08x", i ? " " : "", s.h[i]);
        out += buf;
    }
    return out;
}

sha0_ctx hash_once(const std::string& data)
{
    sha0_ctx s;
    sha0_init(&s);
    sha0_update(reinterpret_cast<const uint8_t*>(data.data()), uint32_t(data.size()), &s);
    sha0_final(&s);
    return s;
}

// The SHA-0 examples of FIPS 180 (1993), appendices A to C.
TEST(KuvSha0, Fips180Vectors)
{
    struct {
        std::string input;
        const char* digest;
    } cases[] = {
        {"abc", "0164b8a9 14cd2a5e 74c4f7ff 082c4d97 f1edf880"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "d2516ee1 acfa5baf 33dfc1c4 71e43844 9ef134c8"},
        {std::string(1000000, 'a'), "3232affa 48628a26 653b5aaa 44541fd9 0d690603"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hex_words(hash_once(c.input)), c.digest);
}

// Any split into updates (empty ones included) gives the same state; the
// lengths around 55/56 modulo 64 cover the extra block of the final step.
TEST(KuvSha0, SplitsGiveTheSameDigest)
{
    // The fixed seed repeats the same data and splits on every run.
    std::mt19937 rng(7);
    for (size_t len : {0, 1, 3, 4, 55, 56, 57, 63, 64, 65, 119, 120, 128, 200, 1000}) {
        std::string data(len, '\0');
        for (auto& c : data)
            c = char(rng());
        const sha0_ctx whole = hash_once(data);
        for (int round = 0; round < 8; ++round) {
            sha0_ctx s;
            sha0_init(&s);
            size_t pos = 0;
            while (pos < len) {
                // Pieces have 0 to 69 bytes, so some of them can complete a block begun earlier or
                // contain a whole one. A zero draw leaves pos as it is and the loop draws again.
                size_t n = std::min<size_t>(rng() % 70, len - pos);
                sha0_update(reinterpret_cast<const uint8_t*>(data.data()) + pos, uint32_t(n), &s);
                pos += n;
            }
            // A null pointer is allowed when the length is zero, because the update returns before
            // reading.
            sha0_update(nullptr, 0, &s);
            sha0_final(&s);
            EXPECT_EQ(hex_words(s), hex_words(whole)) << "length " << len;
        }
    }
}

} // namespace
} // namespace kuv
