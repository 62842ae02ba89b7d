// libFuzzer target for the database reader: the input is a file without its
// trailer; the harness signs it with the test-only key (read from the test
// database writer, where it lives), so that the header and section checks
// and every index are reached, then loads every index and looks things up.
// Seeds: kuv/format/fuzz/content/, made from content_seeds.json by the writer
// (each file without its 40-byte trailer).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/bn.h>
#include <unistd.h>

#include <boost/system/system_error.hpp>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "kuv/crypto/sha0.h"
#include "kuv/format/content.h"
#include "kuv/format/file_snapshot.h"
#include "kuv/format/index_extra.h"
#include "kuv/format/index_ip.h"
#include "kuv/format/index_mask.h"
#include "kuv/format/index_str.h"
#include "kuv/format/index_url.h"
#include "kuv/format/zlib.h"
#include "kuv/url/ip.h"
#include "kuv/url/url.h"

namespace {

// The key numbers and the scratch context are made once in LLVMFuzzerInitialize and kept for the
// life of the process, so that signing an input does not parse them again.
BIGNUM *P, *Q, *G, *X;
BN_CTX* ctx;
std::string path;

// Finds a line that starts with the name, then " = 0x" and hex digits. The newline in the pattern
// keeps "P" from matching inside a longer name. Only the digits are captured, because BN_hex2bn
// takes no 0x prefix; it allocates the number, as v starts null.
BIGNUM* constant(const std::string& text, const char* name)
{
    std::smatch m;
    std::regex re(std::string("\n") + name + " = 0x([0-9a-fA-F]+)");
    // Also reached when the writer's source could not be read, since the text is then empty.
    if (!std::regex_search(text, m, re))
        std::abort();
    BIGNUM* v = nullptr;
    BN_hex2bn(&v, m[1].str().c_str());
    return v;
}

// Makes a DSA signature over the SHA-0 digest: r = (G^k mod P) mod Q and s = (h + X*r) / k mod Q.
// The trailer is r and then s, 20 bytes each, lowest byte first.
std::string sign(const uint8_t* data, size_t size)
{
    kuv::sha0_ctx s;
    kuv::sha0_init(&s);
    kuv::sha0_update(data, uint32_t(size), &s);
    kuv::sha0_final(&s);
    uint8_t h_le[20];
    // Each state word is stored low byte first, so 0x01020304 becomes 04 03 02 01, and h[0] ends
    // up as the lowest part of the number.
    for (int i = 0; i < 5; ++i)
        for (int b = 0; b < 4; ++b)
            h_le[4 * i + b] = uint8_t(s.h[i] >> (8 * b));
    BIGNUM *h = BN_lebin2bn(h_le, 20, nullptr), *k = BN_new(), *r = BN_new(), *t = BN_new(), *sv = BN_new();
    // The range is 0 to Q-1, and zero has no inverse modulo Q, so it is replaced by one.
    BN_rand_range(k, Q);
    if (BN_is_zero(k))
        BN_one(k);
    BN_mod_exp(r, G, k, P, ctx);
    BN_mod(r, r, Q, ctx);
    BN_mod_mul(t, X, r, Q, ctx);
    BN_mod_add(t, t, h, Q, ctx);
    BN_mod_inverse(k, k, Q, ctx);
    BN_mod_mul(sv, k, t, Q, ctx);
    std::string trailer(40, '\0');
    // Padding to the full width keeps s at offset 20 even when r has leading zero bytes.
    BN_bn2lebinpad(r, reinterpret_cast<uint8_t*>(&trailer[0]), 20);
    BN_bn2lebinpad(sv, reinterpret_cast<uint8_t*>(&trailer[20]), 20);
    BN_free(h), BN_free(k), BN_free(r), BN_free(t), BN_free(sv);
    return trailer;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    std::ifstream f(QD_SOURCE_DIR "/testing/kuv_db_writer.py");
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string text = ss.str();
    P = constant(text, "P"), Q = constant(text, "Q"), G = constant(text, "G"), X = constant(text, "X");
    ctx = BN_CTX_new();
    // The process id keeps parallel fuzzing jobs from overwriting each other's file.
    path = "/dev/shm/kuv_fuzz_" + std::to_string(::getpid()) + ".kuv";
    std::atexit([] { ::unlink(path.c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1 << 20))
        return 0;
    {
        // The stream lives in its own block, so it is flushed and closed before the snapshot opens
        // the same path.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
        out << sign(data, size);
    }
    // A refused input is a normal outcome and ends in one of the two handlers below; an exception
    // of another type escapes and stops the fuzzer.
    try {
        kuv::io::file_snapshot_t file(path);
        kuv::index::content_t content(file);
        kuv::index::str_t str;
        kuv::index::ipv4_t v4;
        kuv::index::ipv6_t v6;
        kuv::index::url_t urls, params;
        kuv::index::ipv4_mask_t m4;
        kuv::index::ipv6_mask_t m6;
        kuv::index::extra_t extra;
        str.load(content);
        v4.load(content);
        v6.load(content);
        urls.load(content, 4);
        params.load(content, 5);
        m4.load(content);
        m6.load(content);
        extra.load(content);
        for (const char* text :
             {"http://a.b.com/x/y?p=1&q", "com", "/", "http://10.0.0.1/", "?a=b", "http://x.y.z.w"}) {
            auto u = kuv::url_t::create(text);
            u->ips().insert(kuv::ip_t::from_string("10.0.0.1"));
            u->ips().insert(kuv::ip_t::from_string("2001:db8::1"));
            str.lookup(u->url().text());
            urls.lookup(u);
            params.lookup(u);
        }
        for (auto ip : {"0.0.0.0", "10.0.0.1", "255.255.255.255", "::", "2001:db8::1"}) {
            auto a = kuv::ip_t::from_string(ip);
            if (a->kind() == kuv::ip_t::ipv4) {
                v4.lookup(a->bytes().data());
                m4.lookup(a->bytes().data());
            } else {
                v6.lookup(a->md5());
                m6.lookup(a->bytes().data());
            }
        }
        // The size includes the trailer, so the 1 MiB input limit bounds this at 1048576 + 40
        // lookups.
        for (uint32_t id = 0; id < file.size(); ++id)
            extra.lookup(id);
    } catch (const boost::system::system_error&) {
    } catch (const trq::utils::zlib::exception_t&) {
    }
    return 0;
}
