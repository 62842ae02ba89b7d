// Hands a descriptor made by accept4 with SOCK_NONBLOCK and SOCK_CLOEXEC to
// a Boost.Asio socket. The library does not know that the descriptor is
// non-blocking already and would set the mode again (an ioctl per
// connection) at its first asynchronous operation or at `non_blocking`;
// `adopt` records it in the socket's state instead. The record is what the
// library's own `non_blocking(true)` leaves after its ioctl. Nor can the
// descriptor have a duplicate, as with a socket the library accepts
// itself: closing it drops it from epoll, without an `epoll_ctl` first.
#pragma once

#include <boost/asio/detail/socket_ops.hpp>
#include <boost/system/error_code.hpp>

#include <unistd.h>

namespace qd::net::stream {

template <typename Socket>
class adopted_socket_t : Socket {
public:
    // Assigns `fd` (closed on failure) and marks the socket non-blocking.
    static void adopt(Socket& socket, const typename Socket::protocol_type& protocol, int fd,
                      boost::system::error_code& error)
    {
        socket.assign(protocol, fd, error);
        if (error) {
            ::close(fd);
            return;
        }
        namespace ops = boost::asio::detail::socket_ops;
        (socket.*(&adopted_socket_t::impl_)).get_implementation().state_ |=
            ops::user_set_non_blocking | ops::internal_non_blocking;
        (socket.*(&adopted_socket_t::impl_)).get_implementation().state_ &= ~ops::possible_dup;
    }
};

} // namespace qd::net::stream
