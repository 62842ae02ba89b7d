// Pieces of the messages the process tests build to hide a part, a name or
// a link from the filter: a piece repeated, ASCII as UTF-16LE, lines ended
// with CRLF, and a spamc request around a whole message.
// Header-only, so that test binaries use it without linking anything.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>

namespace qd::standin {

inline std::string repeated(const std::string& piece, std::size_t times)
{
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

inline std::string utf16le(const std::string& ascii)
{
    std::string out;
    for (char c : ascii)
        out += std::string(1, c) + '\0';
    return out;
}

inline std::string lines(std::initializer_list<std::string> list, const std::string& eol = "\r\n")
{
    std::string out;
    for (const std::string& line : list)
        out += line + eol;
    return out;
}

// `command` ("CHECK", "PROCESS", ...) for `message` as spamc sends it.
inline std::string spamc_request(const std::string& command, const std::string& message)
{
    return command + " SPAMC/1.5\r\nContent-length: " + std::to_string(message.size()) + "\r\n\r\n" + message;
}

} // namespace qd::standin
