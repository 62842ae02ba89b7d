// The DSA check of a category database file's 40-byte signature trailer
// over the SHA-0 hash of every byte before it, with the built-in key
// (db_key.h). The hash enters as the integer h0 + h1 2^32 + ... + h4 2^128
// of the five SHA-0 state words; r and s are stored little-endian. The
// arithmetic is OpenSSL's BN.
#pragma once

#include <cstdint>

#include "kuv/crypto/sha0.h"

namespace kuv {

constexpr int signature_ok = 0;
constexpr int signature_zero = 0x0707;         // r or s is zero
constexpr int signature_out_of_range = 0x7707; // r or s is not below q
constexpr int signature_mismatch = 0x0F0F;

constexpr uint32_t signature_trailer_size = 40;

// key: the 256-byte PublicKey; signature: the 40-byte trailer; hash: a
// finished SHA-0 state of which only h is read. Returns one of the codes above.
int file_signature_verify(const uint8_t* key, const uint8_t* signature, const sha0_ctx* hash);

// Hashes length bytes at data and verifies the trailer with PublicKey.
bool check_file_signature(const uint8_t* data, uint32_t length, const uint8_t* trailer);

} // namespace kuv
