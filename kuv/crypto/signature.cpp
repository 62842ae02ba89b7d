#include "kuv/crypto/signature.h"

#include "kuv/crypto/bn.h"
#include "kuv/crypto/db_key.h"

namespace kuv {

namespace {

// 0 when 0 < v < q; the failure code otherwise. Digits compared from the top.
int check_range(const uint16_t* v, const uint16_t* q)
{
    for (int i = 9; i >= 0; --i) {
        if (v[i] > q[i])
            return signature_out_of_range;
        if (v[i] < q[i])
            break;
        if (i == 0)
            return signature_out_of_range; // v == q
    }
    for (int i = 0; i < 10; ++i)
        if (v[i] != 0)
            return 0;
    return signature_zero;
}

} // namespace

int file_signature_verify(const uint8_t* key_bytes, const uint8_t* signature, const sha0_ctx* hash)
{
    uint16_t q[10], p[32], r[10], s[10];
    bn_from_bytes(key::q, q, 20);
    bn_from_bytes(key::p, p, 64);

    bn_from_bytes(signature, r, 20);
    if (int rc = check_range(r, q))
        return rc;
    bn_from_bytes(signature + 20, s, 20);
    if (int rc = check_range(s, q))
        return rc;

    uint16_t y_table[8][32];
    bn_y_table(key_bytes, y_table);

    uint16_t w[10];
    bn_mod_inverse(signature + 20, w);

    uint16_t h[10];
    for (int i = 0; i < 5; ++i) {
        h[2 * i] = uint16_t(hash->h[i]);
        h[2 * i + 1] = uint16_t(hash->h[i] >> 16);
    }
    uint16_t r2[10], t[10], u1[10], u2[10];
    bn_from_bytes(key::q_radix_square, r2, 20);
    bn_mont_mul(w, h, t, q, key::q_digit_factor, 10);
    bn_mont_mul(t, r2, u1, q, key::q_digit_factor, 10);
    bn_mont_mul(w, r, t, q, key::q_digit_factor, 10);
    bn_mont_mul(t, r2, u2, q, key::q_digit_factor, 10);
    uint8_t u1_bytes[20], u2_bytes[20];
    bn_to_bytes(u1, u1_bytes, 20);
    bn_to_bytes(u2, u2_bytes, 20);

    uint16_t acc[32];
    bn_dual_exp(acc, u1_bytes, y_table, u2_bytes);
    bn_mont_reduce(acc, p, key::p_digit_factor, 32, 32, 32); // g^u1 y^u2 mod p
    bn_mont_reduce(acc, q, key::q_digit_factor, 32, 10, 32);
    uint16_t exit_constant[10], v[10];
    bn_from_bytes(key::exit_constant, exit_constant, 20);
    bn_mont_mul(acc, exit_constant, v, q, key::q_digit_factor, 10);
    bool below = false;
    for (int i = 9; i >= 0; --i) {
        if (v[i] != q[i]) {
            below = v[i] < q[i];
            break;
        }
    }
    if (!below)
        bn_sub(v, q, 10);

    for (int i = 0; i < 10; ++i)
        if (v[i] != r[i])
            return signature_mismatch;
    return signature_ok;
}

bool check_file_signature(const uint8_t* data, uint32_t length, const uint8_t* trailer)
{
    sha0_ctx state;
    sha0_init(&state);
    sha0_update(data, length, &state);
    sha0_final(&state);
    return file_signature_verify(PublicKey, trailer, &state) == signature_ok;
}

} // namespace kuv
