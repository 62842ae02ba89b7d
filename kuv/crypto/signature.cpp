#include "kuv/crypto/signature.h"

#include <openssl/bn.h>

#include <memory>

#include "kuv/crypto/db_key.h"

namespace kuv {

namespace {

struct bn_free_t {
    void operator()(BIGNUM* v) const { BN_free(v); }
};
struct ctx_free_t {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct mont_free_t {
    void operator()(BN_MONT_CTX* m) const { BN_MONT_CTX_free(m); }
};
using bn_t = std::unique_ptr<BIGNUM, bn_free_t>;

// A little-endian number; null when OpenSSL could not allocate it.
bn_t from_le(const uint8_t* bytes, int length) { return bn_t(BN_lebin2bn(bytes, length, nullptr)); }

bn_t fresh() { return bn_t(BN_new()); }

// 0 when 0 < v < q; the failure code otherwise.
int check_range(const BIGNUM* v, const BIGNUM* q)
{
    if (BN_cmp(v, q) >= 0)
        return signature_out_of_range;
    return BN_is_zero(v) ? signature_zero : 0;
}

// The plain value of a number stored in Montgomery form modulo p (R = 2^512).
bool from_montgomery(BIGNUM* out, const uint8_t* stored, const BIGNUM* r_inverse, const BIGNUM* p, BN_CTX* ctx)
{
    const bn_t x = from_le(stored, 64);
    return x && BN_mod_mul(out, x.get(), r_inverse, p, ctx);
}

// The whole DSA test v = ((g^u1 y^u2) mod p) mod q = r after the range
// checks; false when OpenSSL failed (no memory), which refuses the file too.
bool signature_matches(const uint8_t* key_bytes, const BIGNUM* r, const BIGNUM* s, const BIGNUM* h, const BIGNUM* p,
                       const BIGNUM* q)
{
    const std::unique_ptr<BN_CTX, ctx_free_t> ctx(BN_CTX_new());
    const std::unique_ptr<BN_MONT_CTX, mont_free_t> mont(BN_MONT_CTX_new());
    bn_t radix = fresh(), r_inverse = fresh(), g = fresh(), y = fresh(), w = fresh(), u1 = fresh(), u2 = fresh(),
         v = fresh();
    if (!ctx || !mont || !radix || !r_inverse || !g || !y || !w || !u1 || !u2 || !v)
        return false;
    // The key holds y and the generator table g in Montgomery form; their
    // first entries are y and g themselves.
    if (!BN_set_bit(radix.get(), 512) || !BN_mod_inverse(r_inverse.get(), radix.get(), p, ctx.get()) ||
        !from_montgomery(g.get(), key::generator_table, r_inverse.get(), p, ctx.get()) ||
        !from_montgomery(y.get(), key_bytes, r_inverse.get(), p, ctx.get()))
        return false;
    if (!BN_mod_inverse(w.get(), s, q, ctx.get()) || !BN_mod_mul(u1.get(), w.get(), h, q, ctx.get()) ||
        !BN_mod_mul(u2.get(), w.get(), r, q, ctx.get()))
        return false;
    if (!BN_MONT_CTX_set(mont.get(), p, ctx.get()) ||
        !BN_mod_exp2_mont(v.get(), g.get(), u1.get(), y.get(), u2.get(), p, ctx.get(), mont.get()) ||
        !BN_nnmod(v.get(), v.get(), q, ctx.get()))
        return false;
    return BN_cmp(v.get(), r) == 0;
}

} // namespace

int file_signature_verify(const uint8_t* key_bytes, const uint8_t* signature, const sha0_ctx* hash)
{
    const bn_t q = from_le(key::q, 20), p = from_le(key::p, 64);
    const bn_t r = from_le(signature, 20), s = from_le(signature + 20, 20);
    if (!q || !p || !r || !s)
        return signature_mismatch;
    if (int rc = check_range(r.get(), q.get()))
        return rc;
    if (int rc = check_range(s.get(), q.get()))
        return rc;

    // The hash integer h0 + h1 2^32 + ... + h4 2^128, not reduced below q.
    uint8_t h_bytes[20];
    for (int i = 0; i < 5; ++i)
        for (int b = 0; b < 4; ++b)
            h_bytes[4 * i + b] = uint8_t(hash->h[i] >> (8 * b));
    const bn_t h = from_le(h_bytes, 20);
    if (!h || !signature_matches(key_bytes, r.get(), s.get(), h.get(), p.get(), q.get()))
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
