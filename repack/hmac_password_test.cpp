/*
 * Checks hmac_password in two ways: against the openssl command run through a shell, and against
 * fixed strings together with the length and alphabet of the result. The first test needs a shell
 * with openssl and base64 on the path.
 */
#include "repack/hmac_password.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

// The first 8 characters of the Base64 text of the full digest, as the
// openssl command line computes it.
std::string openssl_password(const std::string& key, const std::string& data)
{
    // Key and data go between single quotes, so a case must not contain one. printf '%s' adds no
    // newline, which would change the digest.
    const std::string command =
        "printf '%s' '" + data + "' | openssl dgst -sha256 -hmac '" + key + "' -binary | base64";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return {};
    char buffer[128] = {};
    const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, pipe);
    ::pclose(pipe);
    return std::string(buffer, n).substr(0, 8);
}

TEST(HmacPassword, MatchesOpensslCommandLine)
{
    // The last key has 68 bytes, more than the 64-byte block of SHA-256, so HMAC hashes it first.
    const std::pair<const char*, const char*> cases[] = {
        {"secret", "<1234@mail.example.org>"},
        {"another key", "message-2"},
        {"k", ""},
        {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123", "long key"},
    };
    for (const auto& [key, data] : cases) {
        const std::string expected = openssl_password(key, data);
        // A failed popen yields an empty string; stop here instead of comparing with it.
        ASSERT_EQ(expected.size(), 8u) << "openssl command failed";
        EXPECT_EQ(hmac_password(key, data), expected) << key << " / " << data;
    }
}

TEST(HmacPassword, KnownVectorAndShape)
{
    // RFC 4231 test case 2.
    EXPECT_EQ(hmac_password("Jefe", "what do ya want for nothing?"), "W9zBRr9g");
    const std::string empty = hmac_password("", "");
    EXPECT_EQ(empty, "thNnmggU");
    EXPECT_EQ(hmac_password("a", "x"), hmac_password("a", "x"));
    EXPECT_NE(hmac_password("a", "x"), hmac_password("b", "x"));
    for (const std::string& data : {std::string(), std::string("1"), std::string("22"), std::string(1000, 'z')}) {
        const std::string password = hmac_password(data, data);
        EXPECT_EQ(password.size(), 8u);
        EXPECT_EQ(password.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
                  std::string::npos);
    }
}

} // namespace
