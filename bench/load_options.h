// What the load generators share: the options every one of them takes
// (where the daemon listens, how many connections and messages, the corpus,
// the time-out, the daemon's pid, a label), read from the command line, and
// the connected socket to the daemon.
//
// Failures: a command line the switch table refuses gives the usage and
// status 2 (testing/standin_main.h); options that do not fit together throw
// std::invalid_argument with a text naming them; a socket that cannot be
// opened or connected throws std::runtime_error.
#pragma once

#include "testing/standin_main.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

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

// The switches every load generator takes, writing into `o`.
inline std::vector<standin::standin_switch_t> load_switches(load_options_t& o)
{
    using standin::number_switch, standin::text_switch;
    const standin::standin_switch_t tcp{"--tcp", true,
                                        [&o](const std::string& v) {
                                            const auto colon = v.rfind(':');
                                            std::uint16_t port = 0;
                                            if (colon == std::string::npos ||
                                                !standin::read_number(v.substr(colon + 1), port) || port == 0)
                                                return false;
                                            o.target.host = v.substr(0, colon);
                                            o.target.port = port;
                                            return true;
                                        },
                                        false, "the daemon's HOST:PORT"};
    return {tcp,
            text_switch("--unix", o.target.local, "the daemon's local socket"),
            number_switch("--connections", o.connections, "connections at once, 1 to 4096"),
            number_switch("--messages", o.messages, "timed messages per connection"),
            number_switch("--warmup", o.warmup, "untimed messages per connection first"),
            number_switch("--corpus", o.corpus, "distinct generated messages"),
            number_switch("--timeout-ms", o.timeout_ms, "time-out of one reply"),
            number_switch("--pid", o.pid, "report the daemon's peak resident size"),
            text_switch("--label", o.label, "label of the RESULT line")};
}

// Reads argv into `o` with the shared switches and the program's `extra`
// ones; a status when the program is to end (usage, --help). Then checks
// the shared options.
inline std::optional<int> parse_load_options(int argc, char** argv, load_options_t& o,
                                             const std::vector<standin::standin_switch_t>& extra, const char* usage)
{
    std::vector<standin::standin_switch_t> switches = load_switches(o);
    switches.insert(switches.end(), extra.begin(), extra.end());
    if (const auto status = standin::read_switches(argc, argv, switches, usage))
        return status;
    if (o.target.host.empty() == o.target.local.empty())
        throw std::invalid_argument("give exactly one of --tcp and --unix");
    if (o.connections == 0 || o.connections > 4096)
        throw std::invalid_argument("--connections: from 1 to 4096");
    if (o.messages == 0 || o.corpus == 0 || o.timeout_ms == 0)
        throw std::invalid_argument("--messages, --corpus and --timeout-ms must be positive");
    if (o.pid < 0)
        throw std::invalid_argument("--pid: a process id");
    return std::nullopt;
}

// A connected, blocking socket; on TCP with Nagle's algorithm off unless
// `nagle`, and from the loopback address `source` when one is given (the
// port still chosen at the connect).
inline int connect_to(const target_t& target, bool nagle = false, const std::string& source = {})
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
    if (!source.empty()) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1) {
            ::close(fd);
            throw std::runtime_error("not an IPv4 source address: " + source);
        }
        const int one = 1;
        ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)
            fail("bind " + source, fd);
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        fail("connect " + target.host + ":" + std::to_string(target.port), fd);
    return fd;
}

} // namespace qd::bench
