// MD5 digests (16-byte vectors, standard byte order) over OpenSSL's EVP
// interface, and hexadecimal text of byte vectors. A context can be
// digested, updated and digested again. Only memory exhaustion fails, except
// hex_decode on bad text (Boost.Algorithm's non_hex_input, not_enough_input).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct evp_md_ctx_st;

namespace kuv {

using digest_t = std::vector<unsigned char>;

class md5_context_t {
public:
    md5_context_t();
    ~md5_context_t();
    md5_context_t(const md5_context_t&) = delete;
    md5_context_t& operator=(const md5_context_t&) = delete;

    void update(const void* data, size_t length);
    void update(const std::string& data) { update(data.data(), data.size()); }
    void update(const std::vector<unsigned char>& data) { update(data.data(), data.size()); }
    // The digest of everything so far, made on a copy of the context.
    digest_t digest() const;

private:
    evp_md_ctx_st* ctx_;
};

digest_t md5_digest(const void* data, size_t length);
inline digest_t md5_digest(const std::vector<unsigned char>& data) { return md5_digest(data.data(), data.size()); }
inline digest_t md5_digest(const std::string& data) { return md5_digest(data.data(), data.size()); }

std::string hex_encode(const std::vector<unsigned char>& bytes); // upper case
std::vector<unsigned char> hex_decode(const std::string& text);

} // namespace kuv
