#include "repack/hmac_password.h"

#include "framework/error.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace {

constexpr std::size_t password_length = 8;
constexpr std::size_t digest_bytes_used = 8;

std::string base64_unpadded(const unsigned char* data, std::size_t size)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (std::size_t i = 0; i < size; ++i) {
        bits = (bits << 8) | data[i];
        count += 8;
        while (count >= 6) {
            count -= 6;
            out.push_back(alphabet[(bits >> count) & 0x3f]);
        }
    }
    if (count > 0)
        out.push_back(alphabet[(bits << (6 - count)) & 0x3f]);
    return out;
}

} // namespace

std::string hmac_password(const std::string& key, const std::string& data)
{
    if (key.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        cf_throw_error(qz::EC_UNEXPECTED_ERROR, "Cannot compute password");
    unsigned char digest[64];
    unsigned int length = 0;
    const unsigned char* result =
        HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest, &length);
    if (result == nullptr)
        cf_throw_error(qz::EC_UNEXPECTED_ERROR, "Cannot compute password");
    std::string text = base64_unpadded(digest, std::min<std::size_t>(length, digest_bytes_used));
    text.resize(std::min(text.size(), password_length));
    return text;
}
