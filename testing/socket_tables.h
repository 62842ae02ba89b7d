// Whether something listens, read from the kernel's socket tables in
// /proc/net: a probe that never connects, so the listener sees no stray
// client. Header-only, so that test binaries use it without linking
// anything.
#pragma once

#include "testing/test_files.h"

#include <cstdio>
#include <sstream>
#include <string>

namespace qd::standin {

// A TCP socket in LISTEN (state 0A) on `port` in /proc/net/tcp or tcp6.
inline bool tcp_listening(unsigned short port)
{
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, ":%04X", unsigned(port));
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream lines(read_file(table));
        std::string line;
        std::getline(lines, line); // the column titles
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, wanted) == 0)
                return true;
        }
    }
    return false;
}

// A local socket accepting connections (__SO_ACCEPTCON, 0x10000) bound to
// `path` in /proc/net/unix.
inline bool local_listening(const std::string& path)
{
    std::istringstream lines(read_file("/proc/net/unix"));
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string num, refs, protocol, flags, type, state, inode, bound;
        fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> bound;
        if (bound == path && (std::stoul(flags, nullptr, 16) & 0x10000u) != 0)
            return true;
    }
    return false;
}

} // namespace qd::standin
