// The signature check, with OpenSSL's BN and DSA as an independent oracle
// for the arithmetic, the stored key tables and the verification itself.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "kuv/crypto/signature.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/dsa.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "kuv/crypto/db_key.h"
#include "kuv/testing/db_writer.h"

namespace kuv {
namespace {

// The public generator and value of the built-in key (the tables hold their
// powers).
const char* g_hex = "42d866812566525e0a01018c4b5a9712ec8f96858e4f5f3ac5b180917ee569c10ec8e5232967063df7000ab75bc73d4a"
                    "7b71bafd390e4e1588b6358934c73c2";
const char* y_hex = "3d66a3762e0dbc8e985ce27de078bff86db4443b665e1267eb2498a5f6632f0720e76f5081daed83bc863bff36fbf9f2"
                    "161872deffa532f11eaaa5440a8466e";

using bn_ptr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
bn_ptr bn() { return bn_ptr(BN_new(), &BN_free); }
bn_ptr bn_le(const uint8_t* bytes, int n) { return bn_ptr(BN_lebin2bn(bytes, n, nullptr), &BN_free); }
// Little-endian bytes as 16-bit digits, least significant first.
void bn_from_bytes(const uint8_t* bytes, uint16_t* digits, int byte_count)
{
    for (int i = 0; 2 * i < byte_count; ++i)
        digits[i] = uint16_t(bytes[2 * i] | (2 * i + 1 < byte_count ? bytes[2 * i + 1] << 8 : 0));
}
bn_ptr bn_hex(const char* hex)
{
    // BN_hex2bn allocates the number itself when it is given a null pointer; the returned bn_ptr
    // then owns it.
    BIGNUM* v = nullptr;
    BN_hex2bn(&v, hex);
    return bn_ptr(v, &BN_free);
}

// Holds the key's numbers and one scratch context for computing expected values with OpenSSL. The
// member initializers run before the constructor body, which needs p and ctx to work out r_inv.
struct oracle_t {
    BN_CTX* ctx = BN_CTX_new();
    bn_ptr p = bn_le(key::p, 64), q = bn_le(key::q, 20), g = bn_hex(g_hex), y = bn_hex(y_hex);
    bn_ptr r_inv = bn(); // 2^-512 mod p
    oracle_t()
    {
        bn_ptr r = bn();
        BN_set_bit(r.get(), 512);
        BN_mod_inverse(r_inv.get(), r.get(), p.get(), ctx);
    }
    ~oracle_t() { BN_CTX_free(ctx); }
    // x R^-1 mod p: the plain value of a Montgomery residue.
    bn_ptr plain(const BIGNUM* x)
    {
        bn_ptr out = bn();
        BN_mod_mul(out.get(), x, r_inv.get(), p.get(), ctx);
        return out;
    }
    bn_ptr pow_mod(const BIGNUM* b, const BIGNUM* e)
    {
        bn_ptr out = bn();
        BN_mod_exp(out.get(), b, e, p.get(), ctx);
        return out;
    }
};

TEST(KuvSignature, StoredTablesMatchTheKey)
{
    oracle_t o;
    uint16_t pd[32];
    bn_from_bytes(key::p, pd, 64);
    // -p^-1 mod 2^16
    EXPECT_EQ(uint16_t(pd[0] * key::p_digit_factor), 0xFFFF);
    uint16_t qd[10];
    bn_from_bytes(key::q, qd, 20);
    // Only the lowest digit counts modulo 2^16: a number times its negated inverse is -1, which is
    // 0xFFFF.
    EXPECT_EQ(uint16_t(qd[0] * key::q_digit_factor), 0xFFFF);
    // q divides p - 1, and both have their top bits set.
    bn_ptr rem = bn(), pm1 = bn();
    BN_sub(pm1.get(), o.p.get(), BN_value_one());
    BN_mod(rem.get(), pm1.get(), o.q.get(), o.ctx);
    EXPECT_TRUE(BN_is_zero(rem.get()));
    EXPECT_EQ(BN_num_bits(o.p.get()), 512);
    EXPECT_EQ(BN_num_bits(o.q.get()), 160);
    for (int i = 0; i < 4; ++i) {
        bn_ptr e = bn();
        // The exponent is 2^(40 i), so entry 0 is y itself and each later entry belongs to the
        // next 40-bit slice.
        BN_set_bit(e.get(), 40 * i);
        EXPECT_EQ(BN_cmp(o.plain(bn_le(PublicKey + 64 * i, 64).get()).get(), o.pow_mod(o.y.get(), e.get()).get()), 0);
        for (int j = 0; j < 16; ++j) {
            bn_ptr ej = bn();
            // The exponent is (2 j + 1) 2^(40 i). For i = 1 and j = 2 it is 5 * 2^40, checked
            // against entry 18 at byte 1152.
            BN_set_word(ej.get(), 2 * j + 1);
            BN_lshift(ej.get(), ej.get(), 40 * i);
            EXPECT_EQ(BN_cmp(o.plain(bn_le(key::generator_table + 64 * (16 * i + j), 64).get()).get(),
                             o.pow_mod(o.g.get(), ej.get()).get()),
                      0);
        }
    }
}

sha0_ctx hash_of(const std::string& data)
{
    sha0_ctx s;
    sha0_init(&s);
    sha0_update(reinterpret_cast<const uint8_t*>(data.data()), uint32_t(data.size()), &s);
    sha0_final(&s);
    return s;
}

// Returns the last 40 bytes of the file and puts everything before them, the signed part, into
// body. The file must have at least 40 bytes, since the subtraction is unsigned.
std::string trailer_of(const test::db_file_t& f, std::string* body)
{
    std::string bytes = test::read_file(f.path);
    *body = bytes.substr(0, bytes.size() - 40);
    return bytes.substr(bytes.size() - 40);
}

int verify(const std::string& trailer, const sha0_ctx& h, const uint8_t* key = PublicKey)
{
    return file_signature_verify(key, reinterpret_cast<const uint8_t*>(trailer.data()), &h);
}

// OpenSSL's DSA over the hash integer H written big-endian.
int openssl_verify(const std::string& trailer, const sha0_ctx& h)
{
    oracle_t o;
    DSA* dsa = DSA_new();
    // The DSA_set0 and DSA_SIG_set0 functions take ownership of their numbers. The duplicates keep
    // the oracle's own numbers from being freed twice.
    DSA_set0_pqg(dsa, BN_dup(o.p.get()), BN_dup(o.q.get()), BN_dup(o.g.get()));
    // Verification needs no private key, so that argument may be null.
    DSA_set0_key(dsa, BN_dup(o.y.get()), nullptr);
    DSA_SIG* sig = DSA_SIG_new();
    DSA_SIG_set0(sig, BN_lebin2bn(reinterpret_cast<const uint8_t*>(trailer.data()), 20, nullptr),
                 BN_lebin2bn(reinterpret_cast<const uint8_t*>(trailer.data()) + 20, 20, nullptr));
    uint8_t digest[20];
    for (int i = 0; i < 5; ++i)
        for (int b = 0; b < 4; ++b)
            digest[19 - (4 * i + b)] = uint8_t(h.h[i] >> (8 * b));
    // Gives 1 for a valid signature, 0 for a wrong one and -1 on an error.
    int rc = DSA_do_verify(digest, 20, sig, dsa);
    DSA_SIG_free(sig);
    DSA_free(dsa);
    return rc;
}

// The private half of the built-in key, as the test writer
// (testing/kuv_db_writer.py) holds it for signing test files.
const char* x_hex = "4dd6c4c287eb0ad684d5b30f23422dbd2d86182c";

// A trailer that OpenSSL's DSA signs for the hash integer of h.
std::string openssl_sign(const sha0_ctx& h)
{
    oracle_t o;
    DSA* dsa = DSA_new();
    DSA_set0_pqg(dsa, BN_dup(o.p.get()), BN_dup(o.q.get()), BN_dup(o.g.get()));
    // release() gives up the pointer because dsa now owns the private number.
    DSA_set0_key(dsa, BN_dup(o.y.get()), bn_hex(x_hex).release());
    uint8_t digest[20];
    for (int i = 0; i < 5; ++i)
        for (int b = 0; b < 4; ++b)
            digest[19 - (4 * i + b)] = uint8_t(h.h[i] >> (8 * b));
    // Signing draws a fresh random value, so trailers differ between runs even though the test's
    // generator has a fixed seed.
    DSA_SIG* sig = DSA_do_sign(digest, 20, dsa);
    const BIGNUM *r = nullptr, *s = nullptr;
    // r and s still belong to sig and must be copied out before it is freed.
    DSA_SIG_get0(sig, &r, &s);
    std::string trailer(40, '\0');
    // The padded form writes exactly 20 bytes even for a short r, which keeps s at offset 20.
    BN_bn2lebinpad(r, reinterpret_cast<uint8_t*>(trailer.data()), 20);
    BN_bn2lebinpad(s, reinterpret_cast<uint8_t*>(trailer.data()) + 20, 20);
    DSA_SIG_free(sig);
    DSA_free(dsa);
    return trailer;
}

TEST(KuvSignature, AgreesWithOpenSslOnSignedAndAlteredHashes)
{
    std::mt19937 rng(11);
    for (int round = 0; round < 40; ++round) {
        sha0_ctx h = hash_of(std::to_string(round));
        // All words set make 2^160 - 1, which exceeds the 160-bit q and shows that an unreduced
        // hash is accepted.
        if (round == 0)
            std::fill(h.h, h.h + 5, 0xFFFFFFFFu); // a hash integer above q
        std::string trailer = openssl_sign(h);
        ASSERT_EQ(openssl_verify(trailer, h), 1) << round;
        EXPECT_EQ(verify(trailer, h), signature_ok) << round;
        sha0_ctx altered = h;
        // Flipping one bit changes the hash integer by a power of two, which is no multiple of the
        // odd prime q, so u1 must change.
        altered.h[rng() % 5] ^= 1u << (rng() % 32);
        EXPECT_EQ(openssl_verify(trailer, altered), 0) << round;
        EXPECT_EQ(verify(trailer, altered), signature_mismatch) << round;
        // The trailer is altered last because the checks above need it intact. The flipped bit may
        // push r or s out of range or only break the equation, so no particular code is expected.
        trailer[rng() % 40] ^= char(1 << (rng() % 8));
        EXPECT_NE(verify(trailer, h), signature_ok) << round;
    }
}

TEST(KuvSignature, WriterSignedFilesVerify)
{
    auto f = test::write_db(R"({"name": "sig", "sections": {"1": {"strings": ["abc"]}}})", "sig.kuv");
    std::string body, trailer = trailer_of(f, &body);
    const sha0_ctx h = hash_of(body);
    EXPECT_EQ(verify(trailer, h), signature_ok);
    EXPECT_EQ(openssl_verify(trailer, h), 1);
    // Covers the path that hashes the data itself and returns a bool, while the calls above pass
    // in a finished hash.
    EXPECT_TRUE(check_file_signature(reinterpret_cast<const uint8_t*>(body.data()), uint32_t(body.size()),
                                     reinterpret_cast<const uint8_t*>(trailer.data())));

    // One byte changed anywhere before the trailer, or in it.
    for (size_t pos : {size_t(0), body.size() / 2, body.size() - 1}) {
        std::string changed = body;
        changed[pos] ^= 0x20;
        EXPECT_EQ(verify(trailer, hash_of(changed)), signature_mismatch) << pos;
        EXPECT_EQ(openssl_verify(trailer, hash_of(changed)), 0);
    }
    // These are the first and last bytes of r and of s. Both are little-endian, so 19 and 39 are
    // the most significant bytes, where a change can also give a range code.
    for (size_t pos : {size_t(0), size_t(19), size_t(20), size_t(39)}) {
        std::string changed = trailer;
        changed[pos] ^= 0x01;
        EXPECT_NE(verify(changed, h), signature_ok) << pos;
    }

    // Public-key entries written unreduced (plus p, still below 2^512) verify alike.
    uint8_t key[256];
    std::copy(PublicKey, PublicKey + 256, key);
    oracle_t o;
    // An entry v and v + p give the same y, since the conversion out of Montgomery form reduces
    // modulo p. Entries whose sum needs more than 512 bits do not fit in 64 bytes and stay as they
    // were.
    for (int i = 0; i < 4; ++i) {
        bn_ptr v = bn_le(key + 64 * i, 64);
        BN_add(v.get(), v.get(), o.p.get());
        if (BN_num_bits(v.get()) <= 512)
            BN_bn2lebinpad(v.get(), key + 64 * i, 64);
    }
    EXPECT_EQ(verify(trailer, h, key), signature_ok);
}

TEST(KuvSignature, WrongFormsFail)
{
    // Each mode names a way to form the trailer. Those expected to give signature_mismatch have r
    // and s in range and fail only in the final comparison; the others stop at the range checks.
    struct {
        const char* mode;
        int code;
    } cases[] = {
        {"big_endian", signature_mismatch}, {"sha1", signature_mismatch},          {"h_big_endian", signature_mismatch},
        {"r_zero", signature_zero},         {"r_q", signature_out_of_range},       {"r_q_minus_1", signature_mismatch},
        {"s_zero", signature_zero},         {"s_above_q", signature_out_of_range}, {"zeros", signature_zero},
    };
    // Builds one JSON array so that a single call writes all files. A comma goes before every
    // entry but the first, when descs is still just the bracket.
    std::string descs = "[";
    for (const auto& c : cases)
        descs += std::string(descs.size() > 1 ? "," : "") +
                 R"({"sections": {"1": {"strings": ["abc"]}}, "file": "sig_)" + c.mode + R"(.kuv", "signature": ")" +
                 c.mode + "\"}";
    auto files = test::write_dbs(descs + "]");
    for (const auto& c : cases) {
        std::string body, trailer = trailer_of(files[std::string("sig_") + c.mode + ".kuv"], &body);
        EXPECT_EQ(verify(trailer, hash_of(body)), c.code) << c.mode;
    }
}

TEST(KuvSignature, RangeChecksOfRComeFirst)
{
    // The hash content does not matter, as both calls return before it is used.
    const sha0_ctx h = hash_of("x");
    std::string trailer(40, '\0');
    std::copy(key::q, key::q + 20, trailer.begin() + 20); // s = q
    EXPECT_EQ(verify(trailer, h), signature_zero);        // r = 0 reported first
    // Now the two faults are swapped. Getting the other code shows that the result follows r and
    // not a ranking of the codes.
    std::copy(key::q, key::q + 20, trailer.begin());      // r = q
    std::fill(trailer.begin() + 20, trailer.end(), '\0'); // s = 0
    EXPECT_EQ(verify(trailer, h), signature_out_of_range);
}

} // namespace
} // namespace kuv
