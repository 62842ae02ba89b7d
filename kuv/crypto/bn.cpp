/*
 * Does modular arithmetic on fixed-size numbers, with the Montgomery product as its one modular
 * multiplication. bn_dual_exp loads p and the generator powers from the key tables, takes the
 * powers of y that bn_y_table prepares, and merges eight window scans into one chain of squarings.
 * bn_mod_inverse runs its own exponentiation modulo q. Intermediate residues may lie at or above
 * the modulus; of the exponentiations only bn_mod_inverse brings its result fully below it.
 */
#include "kuv/crypto/bn.h"

#include "kuv/crypto/db_key.h"

namespace kuv {

void bn_from_bytes(const uint8_t* bytes, uint16_t* digits, int16_t byte_count)
{
    for (int i = 0; 2 * i < byte_count; ++i) {
        // The bytes 34 12 56 (hex) give the digits 0x1234 and 0x0056; the test below keeps the
        // read inside an odd-sized input.
        uint16_t d = bytes[2 * i];
        if (2 * i + 1 < byte_count)
            d |= uint16_t(bytes[2 * i + 1]) << 8;
        digits[i] = d;
    }
}

void bn_to_bytes(const uint16_t* digits, uint8_t* bytes, int16_t byte_count)
{
    for (int i = 0; i < byte_count; ++i)
        bytes[i] = uint8_t(digits[i / 2] >> (8 * (i % 2)));
}

void bn_sub(uint16_t* a, const uint16_t* b, int16_t n)
{
    uint32_t borrow = 0;
    for (int i = 0; i < n; ++i) {
        // A negative difference wraps modulo 2^32 and so has bit 16 set: 0 - 1 gives 0xFFFFFFFF,
        // digit 0xFFFF and borrow 1. The lowest case, 0 - 0xFFFF - 1, gives 0xFFFF0000 and still
        // borrows.
        uint32_t t = uint32_t(a[i]) - b[i] - borrow;
        a[i] = uint16_t(t);
        borrow = (t >> 16) & 1;
    }
}

namespace {

bool top_nonzero(const uint16_t* t, int n) { return t[n] != 0 || t[n + 1] != 0; }

} // namespace

void bn_mont_mul(const uint16_t* a, const uint16_t* b, uint16_t* out, const uint16_t* m, uint16_t factor, int16_t n)
{
    // t has room for bn_max_digits and two carry digits; a count outside the range leaves out
    // untouched.
    if (n <= 0 || n > bn_max_digits)
        return;
    uint16_t t[bn_max_digits + 2] = {};
    for (int i = 0; i < n; ++i) {
        uint32_t carry = 0;
        const uint32_t bi = b[i];
        for (int j = 0; j < n; ++j) {
            // This cannot overflow: (2^16 - 1)^2 + 2 (2^16 - 1) is exactly 2^32 - 1.
            uint32_t v = t[j] + a[j] * bi + carry;
            t[j] = uint16_t(v);
            carry = v >> 16;
        }
        uint32_t v = t[n] + carry;
        t[n] = uint16_t(v);
        t[n + 1] = uint16_t(t[n + 1] + (v >> 16));

        // factor is -m^-1 modulo 2^16, so adding u m clears the lowest digit. With m[0] = 3 and
        // t[0] = 1, factor and u are 21845 and 1 + 21845 * 3 = 65536: digit 0, carry 1.
        const uint32_t u = uint16_t(t[0] * uint32_t(factor));
        carry = (t[0] + u * m[0]) >> 16;
        for (int j = 1; j < n; ++j) {
            v = t[j] + u * m[j] + carry;
            // Storing one place lower divides by 2^16, once per digit of b.
            t[j - 1] = uint16_t(v);
            carry = v >> 16;
        }
        v = t[n] + carry;
        t[n - 1] = uint16_t(v);
        v = t[n + 1] + (v >> 16);
        t[n] = uint16_t(v);
        t[n + 1] = uint16_t(v >> 16);
    }
    // T < 2^(16 n) + m here, so this runs at most twice for a modulus with a
    // top bit set and ends for any odd modulus.
    while (top_nonzero(t, n)) {
        uint32_t borrow = 0;
        for (int j = 0; j < n; ++j) {
            uint32_t d = uint32_t(t[j]) - m[j] - borrow;
            t[j] = uint16_t(d);
            borrow = (d >> 16) & 1;
        }
        for (int j = n; j < n + 2; ++j) {
            uint32_t d = uint32_t(t[j]) - borrow;
            t[j] = uint16_t(d);
            borrow = (d >> 16) & 1;
        }
    }
    for (int j = 0; j < n; ++j)
        out[j] = t[j];
}

void bn_mont_reduce(uint16_t* t, const uint16_t* m, uint16_t factor, int16_t t_digits, int16_t m_digits, int16_t k)
{
    if (t_digits <= 0 || m_digits <= 0 || m_digits > t_digits)
        return;
    // Each step clears the lowest digit with a multiple of m and shifts down by one digit; the
    // digits above m take only the carry.
    for (int step = 0; step < k; ++step) {
        const uint32_t u = uint16_t(t[0] * uint32_t(factor));
        uint32_t carry = (t[0] + u * m[0]) >> 16;
        for (int j = 1; j < t_digits; ++j) {
            uint32_t v = t[j] + (j < m_digits ? u * m[j] : 0) + carry;
            t[j - 1] = uint16_t(v);
            carry = v >> 16;
        }
        t[t_digits - 1] = uint16_t(carry);
    }
}

bool bn_next_window(const uint8_t* slice, int16_t* position, int16_t* index, int16_t width)
{
    auto bit = [slice](int k) { return (slice[k / 8] >> (k % 8)) & 1; };
    int pos = *position - 1;
    if (pos < 0) {
        *position = -1;
        return false;
    }
    while (pos >= 0 && !bit(pos))
        --pos;
    if (pos < 0) {
        *position = -1;
        return false;
    }
    // The window is cut back to end on a set bit, which makes its value odd. With width 5 and bits
    // 7, 5 and 4 set, pos is 7, low moves from 3 to 4, and binary 1011 (11) gives index 5.
    int low = pos - width + 1;
    if (low < 0)
        low = 0;
    while (!bit(low))
        ++low; // ends at pos at the latest, which is set
    uint32_t value = 0;
    for (int k = pos; k >= low; --k)
        value = (value << 1) | bit(k);
    *position = int16_t(low);
    *index = int16_t((value - 1) / 2);
    return true;
}

namespace {

struct scan_t {
    const uint8_t* slice;
    const uint16_t* table; // 32-digit entries
    int16_t width;
    int16_t position;
    int16_t index;
    bool active;

    void next() { active = bn_next_window(slice, &position, &index, width); }
    const uint16_t* entry() const { return table + 32 * index; }
};

} // namespace

void bn_y_table(const uint8_t* key_bytes, uint16_t (*y_table)[32])
{
    uint16_t p[32];
    bn_from_bytes(key::p, p, 64);
    for (int i = 0; i < 4; ++i) {
        bn_from_bytes(key_bytes + 64 * i, y_table[2 * i], 64);
        uint16_t sq[32];
        bn_mont_mul(y_table[2 * i], y_table[2 * i], sq, p, key::p_digit_factor, 32);
        // A product of two Montgomery forms is again in that form. The pair of entries matches the
        // window values 1 and 3.
        bn_mont_mul(y_table[2 * i], sq, y_table[2 * i + 1], p, key::p_digit_factor, 32);
    }
}

void bn_dual_exp(uint16_t* out, const uint8_t* a, const uint16_t (*y_table)[32], const uint8_t* b)
{
    uint16_t p[32];
    bn_from_bytes(key::p, p, 64);
    uint16_t gen[64][32];
    for (int i = 0; i < 64; ++i)
        bn_from_bytes(key::generator_table + 64 * i, gen[i], 64);

    // Scans in the order a0, b0, a1, b1, ...
    scan_t scans[8];
    for (int i = 0; i < 4; ++i) {
        // Five-bit windows have odd values up to 31, hence 16 generator entries per slice; two-bit
        // windows need two.
        scans[2 * i] = {a + 5 * i, gen[16 * i], 5, 40, 0, false};
        scans[2 * i + 1] = {b + 5 * i, y_table[2 * i], 2, 40, 0, false};
    }
    int first = -1;
    for (int i = 0; i < 8; ++i) {
        scans[i].next();
        // The window that ends highest seeds acc, so no squarings are spent above it.
        if (scans[i].active && (first < 0 || scans[i].position > scans[first].position))
            first = i;
    }
    uint16_t acc[32];
    if (first < 0) {
        // Both exponents zero: the Montgomery form of 1, 2^512 - p.
        for (auto& d : acc)
            d = 0;
        bn_sub(acc, p, 32);
        for (int j = 0; j < 32; ++j)
            out[j] = acc[j];
        return;
    }
    int m = scans[first].position;
    for (int j = 0; j < 32; ++j)
        acc[j] = scans[first].entry()[j];
    scans[first].next();
    // An entry multiplied in at pos is squared pos more times. A window of value 11 at position 4
    // thus adds 11 * 16 = 176 to the exponent.
    for (int pos = m; pos >= 0; --pos) {
        if (pos != m)
            bn_mont_mul(acc, acc, acc, p, key::p_digit_factor, 32);
        for (auto& s : scans) {
            if (s.active && s.position == pos) {
                bn_mont_mul(acc, s.entry(), acc, p, key::p_digit_factor, 32);
                s.next();
            }
        }
    }
    for (int j = 0; j < 32; ++j)
        out[j] = acc[j];
}

namespace {

// a >= b over n digits
bool bn_not_less(const uint16_t* a, const uint16_t* b, int n)
{
    for (int i = n - 1; i >= 0; --i)
        if (a[i] != b[i])
            return a[i] > b[i];
    return true;
}

} // namespace

void bn_mod_inverse(const uint8_t* s_bytes, uint16_t* out)
{
    // q is prime, so s^-1 = s^(q-2) mod q, computed with Montgomery products.
    uint16_t q[10], s[10], r2[10], e[10], one[10] = {1};
    bn_from_bytes(key::q, q, 20);
    bn_from_bytes(s_bytes, s, 20);
    bn_from_bytes(key::q_radix_square, r2, 20);
    const uint16_t f = key::q_digit_factor;
    while (bn_not_less(s, q, 10))
        bn_sub(s, q, 10);
    for (int i = 0; i < 10; ++i)
        e[i] = q[i];
    const uint16_t two[10] = {2};
    bn_sub(e, two, 10);

    uint16_t base[10], acc[10];
    bn_mont_mul(s, r2, base, q, f, 10);  // s R
    bn_mont_mul(one, r2, acc, q, f, 10); // R
    for (int bitpos = 159; bitpos >= 0; --bitpos) {
        bn_mont_mul(acc, acc, acc, q, f, 10);
        if ((e[bitpos / 16] >> (bitpos % 16)) & 1)
            bn_mont_mul(acc, base, acc, q, f, 10);
    }
    bn_mont_mul(acc, one, acc, q, f, 10); // out of Montgomery form
    // The last product may still be q or more, and the result must be the unique residue.
    while (bn_not_less(acc, q, 10))
        bn_sub(acc, q, 10);
    for (int i = 0; i < 10; ++i)
        out[i] = acc[i];
}

} // namespace kuv
