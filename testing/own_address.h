// Listening addresses that belong to one test, so that tests side by side,
// the demo and every other program on a busy machine never take them.
//
// A port for a listener the test configures by number (the daemon's,
// Postfix's smtpd, a server in the test process):
//
//   const reserved_port_t port;      // held until the end of its scope
//   daemon_under_test_t daemon(daemon_under_test_t::listener_text("spamd_socket", port));
//   ASSERT_TRUE(daemon.wait_tcp(port)) << daemon.log();
//
// The port is bound, not listening, on the wildcard address (IPv6 and
// IPv4) with SO_REUSEADDR for the life of the object. Linux gives no
// outgoing connection a port that something has bound, a bind to port 0
// skips it and any other bind to it fails, except one with SO_REUSEADDR,
// which is what every listener here sets (the daemon's, asio's acceptors,
// Postfix's): that one binds and listens on it, on any address. So nothing
// takes the number between the test choosing it and the listener binding
// it. The object converts to its number wherever a port is wanted; not a
// temporary, whose port would be let go at once.
//
// An address for a server that must sit on a fixed port (DNS on 53, where
// referrals name addresses only): `own_loopback_address(index)`, below
// 127.0.0.0/8 from the pid and `index`, never 127.0.x.y (the demo's block
// lists and the usual loopback addresses).
//
// Header-only, so that test binaries use it without linking anything.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

namespace qd::standin {

class reserved_port_t {
public:
    reserved_port_t()
    {
        fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ >= 0) {
            const int off = 0;
            ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
            sockaddr_in6 any{};
            any.sin6_family = AF_INET6;
            bind_any(reinterpret_cast<sockaddr*>(&any), sizeof any);
        } else {
            // A kernel without IPv6.
            fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd_ < 0)
                fail("socket");
            sockaddr_in any{};
            any.sin_family = AF_INET;
            bind_any(reinterpret_cast<sockaddr*>(&any), sizeof any);
        }
    }
    ~reserved_port_t()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    reserved_port_t(reserved_port_t&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), port_(std::exchange(other.port_, 0))
    {
    }
    reserved_port_t& operator=(reserved_port_t&& other) noexcept
    {
        std::swap(fd_, other.fd_);
        std::swap(port_, other.port_);
        return *this;
    }

    unsigned short number() const noexcept { return port_; }
    operator unsigned short() const& noexcept { return port_; }
    operator unsigned short() const&& = delete;

private:
    void bind_any(sockaddr* any, socklen_t size)
    {
        const int on = 1;
        if (::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
            fail("setsockopt");
        if (::bind(fd_, any, size) != 0)
            fail("bind");
        sockaddr_storage bound{};
        socklen_t length = sizeof bound;
        if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &length) != 0)
            fail("getsockname");
        port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                  : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    }

    [[noreturn]] void fail(const char* what)
    {
        const int error = errno;
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
        throw std::runtime_error(std::string("reserving a port: ") + what + ": " + std::strerror(error));
    }

    int fd_ = -1;
    unsigned short port_ = 0;
};

// Addresses per test process.
inline constexpr unsigned own_addresses = 32;

// 127.X.Y.Z with X in 1..254, from the pid (modulo 254 * 65536 /
// `own_addresses`: live processes whose pids differ by less never meet)
// and `index` < `own_addresses`.
inline std::string own_loopback_address(unsigned index = 0)
{
    if (index >= own_addresses)
        throw std::invalid_argument("own_loopback_address: index " + std::to_string(index));
    constexpr unsigned processes = 254u * 65536u / own_addresses;
    const unsigned n = (static_cast<unsigned>(::getpid()) % processes) * own_addresses + index;
    return "127." + std::to_string(1 + n / 65536) + "." + std::to_string(n / 256 % 256) + "." + std::to_string(n % 256);
}

} // namespace qd::standin
