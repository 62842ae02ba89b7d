// What the load generators share: the options every one of them takes
// (where the daemon listens, how many connections and messages, the corpus,
// the time-out, the daemon's pid, a label), read from the command line, and
// the connected socket to the daemon.
//
// Failures: a bad option throws std::invalid_argument with a text naming
// it; a socket that cannot be opened or connected throws std::runtime_error.
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace qd::bench {

// The daemon's listening socket: a TCP address and port, or a local path.
struct target_t {
    std::string host;
    std::uint16_t port = 0;
    std::string local;

    bool is_tcp() const noexcept { return local.empty(); }
};

struct load_options_t {
    target_t target;
    unsigned connections = 1;
    unsigned messages = 200; // timed messages per connection
    unsigned warmup = 10;    // untimed messages per connection first
    unsigned corpus = 64;
    unsigned timeout_ms = 30000;
    long pid = 0;
    std::string label;
};

inline unsigned to_unsigned(const std::string& text, const char* option)
{
    char* end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(text.c_str(), &end, 10);
    if (errno || end == text.c_str() || *end || v > 100'000'000)
        throw std::invalid_argument(std::string(option) + ": not a number: " + text);
    return unsigned(v);
}

// Reads argv into `o`. An argument that is none of the shared options goes
// to `extra` (the argument, and a function that takes the next one as its
// value); `extra` returns false for an option it does not know either.
// Checks the shared options at the end.
inline void parse_load_options(int argc, char** argv, load_options_t& o,
                               const std::function<bool(const std::string&, const std::function<std::string()>&)>& extra)
{
    bool tcp = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const std::function<std::string()> value = [&]() -> std::string {
            if (i + 1 >= argc)
                throw std::invalid_argument(arg + ": value missing");
            return argv[++i];
        };
        if (arg == "--tcp") {
            const std::string v = value();
            const auto colon = v.rfind(':');
            if (colon == std::string::npos)
                throw std::invalid_argument("--tcp: HOST:PORT expected");
            const unsigned port = to_unsigned(v.substr(colon + 1), "--tcp port");
            if (port == 0 || port > 65535)
                throw std::invalid_argument("--tcp: port from 1 to 65535");
            o.target.host = v.substr(0, colon);
            o.target.port = std::uint16_t(port);
            tcp = true;
        } else if (arg == "--unix")
            o.target.local = value();
        else if (arg == "--connections")
            o.connections = to_unsigned(value(), "--connections");
        else if (arg == "--messages")
            o.messages = to_unsigned(value(), "--messages");
        else if (arg == "--warmup")
            o.warmup = to_unsigned(value(), "--warmup");
        else if (arg == "--corpus")
            o.corpus = to_unsigned(value(), "--corpus");
        else if (arg == "--timeout-ms")
            o.timeout_ms = to_unsigned(value(), "--timeout-ms");
        else if (arg == "--pid")
            o.pid = to_unsigned(value(), "--pid");
        else if (arg == "--label")
            o.label = value();
        else if (!extra(arg, value))
            throw std::invalid_argument("unknown option " + arg);
    }
    if (tcp == !o.target.local.empty())
        throw std::invalid_argument("give exactly one of --tcp and --unix");
    if (o.connections == 0 || o.connections > 4096)
        throw std::invalid_argument("--connections: from 1 to 4096");
    if (o.messages == 0 || o.corpus == 0 || o.timeout_ms == 0)
        throw std::invalid_argument("--messages, --corpus and --timeout-ms must be positive");
}

// A connected, blocking socket; on TCP with Nagle's algorithm off unless
// `nagle`.
inline int connect_to(const target_t& target, bool nagle = false)
{
    const auto fail = [](const std::string& what, int fd) {
        const int e = errno;
        if (fd >= 0)
            ::close(fd);
        throw std::runtime_error(what + ": " + std::strerror(e));
    };
    if (!target.is_tcp()) {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        if (target.local.size() >= sizeof a.sun_path)
            throw std::runtime_error("--unix: path too long");
        std::memcpy(a.sun_path, target.local.c_str(), target.local.size() + 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            fail("socket", fd);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            fail("connect " + target.local, fd);
        return fd;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(target.port);
    if (::inet_pton(AF_INET, target.host.c_str(), &a.sin_addr) != 1)
        throw std::runtime_error("--tcp: not an IPv4 address: " + target.host);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        fail("socket", fd);
    const int nodelay = nagle ? 0 : 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        fail("connect " + target.host + ":" + std::to_string(target.port), fd);
    return fd;
}

} // namespace qd::bench
