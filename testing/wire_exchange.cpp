/*
 * Two connectors hand back either an open descriptor or -1, and the exchange takes both, so a
 * failed connect travels on as reply text and callers need no check in between. The exchange sends
 * the whole request before it reads anything, then collects bytes until the peer closes or a read
 * fails. It owns the descriptor it is given, which makes each connection good for one exchange.
 */
#include "testing/wire_exchange.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace qd::standin {

namespace {

// Takes over `fd`: it is returned connected, or closed here so that a refused connect leaks
// nothing.
int connected(int fd, const sockaddr* address, socklen_t size)
{
    if (fd >= 0 && ::connect(fd, address, size) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

} // namespace

int connect_loopback(unsigned short port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connected(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), reinterpret_cast<sockaddr*>(&address),
                     sizeof address);
}

int connect_local(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return connected(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0), reinterpret_cast<sockaddr*>(&address),
                     sizeof address);
}

std::string exchange_on(int fd, const std::string& request, const exchange_t& how)
{
    if (fd < 0)
        return "<no connection>";
    // Rounds up, so no tail is left over: 10 bytes in 3 pieces go out as 4, 4 and 2. `pieces` must
    // be at least 1.
    const std::size_t piece = (request.size() + how.pieces - 1) / std::size_t(how.pieces);
    for (std::size_t at = 0; at < request.size(); at += piece) {
        const std::size_t n = std::min(piece, request.size() - at);
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
        // would end the test process. The break still leads to the read loop, which picks up a
        // reply sent early.
        if (::send(fd, request.data() + at, n, MSG_NOSIGNAL) != ssize_t(n))
            break;
        if (how.pieces > 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (how.half_close)
        ::shutdown(fd, SHUT_WR);
    // The timeout applies to each recv, not to the whole reply.
    timeval timeout{static_cast<time_t>(how.wait.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string reply;
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
        reply.append(buffer, std::size_t(n));
    if (n < 0 && !(how.reset_is_close && errno == ECONNRESET))
        reply += "<no end of file>";
    ::close(fd);
    return reply;
}

} // namespace qd::standin
