// Multiprecision arithmetic for the database signature check: numbers are
// arrays of 16-bit digits, least significant first, with a signed 16-bit
// digit count (10 digits modulo q, 32 modulo p, at most 32). Montgomery
// operations take any residue below the radix and return one; nothing is
// allocated, every buffer belongs to the caller.
#pragma once

#include <cstdint>

namespace kuv {

constexpr int16_t bn_max_digits = 32;

// Little-endian bytes to digits; an odd last byte forms the top digit alone.
void bn_from_bytes(const uint8_t* bytes, uint16_t* digits, int16_t byte_count);
// Digits to exactly byte_count little-endian bytes.
void bn_to_bytes(const uint16_t* digits, uint8_t* bytes, int16_t byte_count);
// a := a - b; the final borrow is dropped.
void bn_sub(uint16_t* a, const uint16_t* b, int16_t n);
// out := a b 2^(-16 n) mod m, a residue below 2^(16 n); out may be a or b.
void bn_mont_mul(const uint16_t* a, const uint16_t* b, uint16_t* out, const uint16_t* m, uint16_t factor, int16_t n);
// t := t 2^(-16 k) mod m in place, t keeping its t_digits digits.
void bn_mont_reduce(uint16_t* t, const uint16_t* m, uint16_t factor, int16_t t_digits, int16_t m_digits, int16_t k);
// Next window of a scan over one 40-bit slice (5 bytes). On entry position is
// the lowest bit of the previous window (40 before the first). Returns false
// (position -1) when no set bit is left; else the window's odd value v gives
// index (v - 1) / 2 and position its lowest bit.
bool bn_next_window(const uint8_t* slice, int16_t* position, int16_t* index, int16_t width);
// out := g^a y^b in Montgomery form modulo p (32 digits); a and b are 20
// little-endian bytes; y_table holds the eight public-value powers
// y^(2^(40 i)) and y^(3 2^(40 i)) as 32-digit numbers.
void bn_dual_exp(uint16_t* out, const uint8_t* a, const uint16_t (*y_table)[32], const uint8_t* b);
// The y_table of bn_dual_exp from the 256 bytes of a public key, its four
// powers y^(2^(40 i)) of 64 little-endian bytes each: every power followed
// by its cube, in Montgomery form modulo p.
void bn_y_table(const uint8_t* key_bytes, uint16_t (*y_table)[32]);
// out := s^-1 mod q (10 digits), 0 for an s divisible by q.
void bn_mod_inverse(const uint8_t* s_bytes, uint16_t* out);

} // namespace kuv
