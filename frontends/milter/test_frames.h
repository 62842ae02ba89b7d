// Test support: milter frames as an MTA sends them.
#pragma once

#include <cstdint>
#include <string>

namespace qd::milter::testing {

// 4-byte big-endian length of the command byte plus payload, the command
// byte, the payload.
inline std::string frame(char command, const std::string& payload)
{
    const auto length = static_cast<std::uint32_t>(payload.size() + 1);
    std::string out;
    out.push_back(static_cast<char>(length >> 24));
    out.push_back(static_cast<char>(length >> 16));
    out.push_back(static_cast<char>(length >> 8));
    out.push_back(static_cast<char>(length));
    out.push_back(command);
    return out + payload;
}

} // namespace qd::milter::testing
