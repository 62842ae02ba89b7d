/*
 * Computes MD5 through an OpenSSL context owned by md5_context_t and converts byte vectors to and
 * from hexadecimal text. The one-shot md5_digest runs the same construct, update, digest path.
 */
#include "kuv/crypto/digest.h"

#include <openssl/evp.h>

#include <boost/algorithm/hex.hpp>
#include <iterator>
#include <new>

namespace kuv {

namespace {

[[noreturn]] void no_memory() { throw std::bad_alloc(); }

} // namespace

md5_context_t::md5_context_t() : ctx_(EVP_MD_CTX_new())
{
    if (!ctx_)
        no_memory();
    if (EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr) != 1) {
        // A constructor that throws gets no destructor call, so the context must be freed here.
        EVP_MD_CTX_free(ctx_);
        no_memory();
    }
}

md5_context_t::~md5_context_t() { EVP_MD_CTX_free(ctx_); }

void md5_context_t::update(const void* data, size_t length)
{
    // An empty vector may hand over a null pointer, which is not passed on.
    if (length)
        EVP_DigestUpdate(ctx_, data, length);
}

digest_t md5_context_t::digest() const
{
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    if (!copy)
        no_memory();
    digest_t out(16);
    unsigned int n = 0;
    // Finalizing ends a context for further updates, so it is done to the copy and ctx_ can go on.
    const bool ok = EVP_MD_CTX_copy_ex(copy, ctx_) == 1 && EVP_DigestFinal_ex(copy, out.data(), &n) == 1;
    EVP_MD_CTX_free(copy);
    if (!ok)
        no_memory();
    return out;
}

digest_t md5_digest(const void* data, size_t length)
{
    md5_context_t ctx;
    ctx.update(data, length);
    return ctx.digest();
}

std::string hex_encode(const std::vector<unsigned char>& bytes)
{
    std::string out;
    out.reserve(2 * bytes.size());
    boost::algorithm::hex(bytes.begin(), bytes.end(), std::back_inserter(out));
    return out;
}

std::vector<unsigned char> hex_decode(const std::string& text)
{
    std::vector<unsigned char> out;
    out.reserve(text.size() / 2);
    boost::algorithm::unhex(text.begin(), text.end(), std::back_inserter(out));
    return out;
}

} // namespace kuv
