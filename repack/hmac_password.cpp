/*
 * Keys an HMAC-SHA256 with the secret and cuts the Base64 text of its leading bytes to the
 * password.
 */
#include "repack/hmac_password.h"

#include "framework/base64.h"
#include "framework/error.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <limits>

namespace {

constexpr std::size_t password_length = 8;
// Eight bytes encode to at least 11 characters, so the cut to 8 leaves no padding in the password.
constexpr std::size_t digest_bytes_used = 8;

} // namespace

std::string hmac_password(const std::string& key, const std::string& data)
{
    // HMAC takes the key length as an int, so a longer key would be narrowed by the cast below.
    if (key.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        cf_throw_error(qz::EC_UNEXPECTED_ERROR, "Cannot compute password");
    unsigned char digest[64];
    unsigned int length = 0;
    const unsigned char* result =
        HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest, &length);
    if (result == nullptr)
        cf_throw_error(qz::EC_UNEXPECTED_ERROR, "Cannot compute password");
    std::string text;
    qd::base64_encode({reinterpret_cast<const char*>(digest), std::min<std::size_t>(length, digest_bytes_used)}, text);
    text.resize(std::min(text.size(), password_length));
    return text;
}
