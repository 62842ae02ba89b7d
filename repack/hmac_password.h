// The per-message archive password derived from a configured secret key:
// the first 8 characters of the unpadded standard Base64 text of the
// HMAC-SHA256 of `data` under `key` (that is, of its first 6 bytes).
#pragma once

#include <string>

// Throws boost::system::system_error EC_UNEXPECTED_ERROR "Cannot compute
// password" when the digest cannot be computed.
std::string hmac_password(const std::string& key, const std::string& data);
