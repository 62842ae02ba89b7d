/*
 * Reads once from a TCP or local stream socket and reports the bytes, the error and whether the
 * socket is known to be empty. For TCP the last comes from a count in the control data of recvmsg,
 * which ask_for_queued_bytes requests on the listener beforehand; otherwise only a read that would
 * block says so.
 */
#include "net/socket_read.h"

#include <boost/asio/error.hpp>

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

namespace qd::net::stream {

void ask_for_queued_bytes(boost::asio::ip::tcp::acceptor& listener)
{
#ifdef TCP_INQ
    const int one = 1;
    ::setsockopt(listener.native_handle(), IPPROTO_TCP, TCP_INQ, &one, sizeof one);
#else
    (void)listener;
#endif
}

bool would_block(const boost::system::error_code& error)
{
    return error == boost::asio::error::would_block || error == boost::asio::error::try_again;
}

// The capacity must be above zero, since a read of no bytes would be reported as end of file.
chunk_read_t read_chunk(boost::asio::ip::tcp::socket& socket, char* buffer, std::size_t capacity)
{
    chunk_read_t read;
    iovec part{buffer, capacity};
    // Room for one int with its header, aligned because the CMSG macros access it as a cmsghdr.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n;
    do
        n = ::recvmsg(socket.native_handle(), &message, MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        read.error = boost::system::error_code(errno, boost::asio::error::get_system_category());
        read.emptied = would_block(read.error);
        return read;
    }
    if (n == 0) {
        read.error = boost::asio::error::eof;
        return read;
    }
    read.size = static_cast<std::size_t>(n);
#ifdef TCP_CM_INQ
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == IPPROTO_TCP && header->cmsg_type == TCP_CM_INQ &&
            header->cmsg_len >= CMSG_LEN(sizeof(int))) {
            int queued = 0;
            std::memcpy(&queued, CMSG_DATA(header), sizeof queued);
            // Overrides the default of false only when a count arrived; without one the caller has
            // to read again.
            read.emptied = queued == 0;
        }
    }
#endif
    return read;
}

chunk_read_t read_chunk(boost::asio::local::stream_protocol::socket& socket, char* buffer, std::size_t capacity)
{
    chunk_read_t read;
    // Reports would-block only if the socket is in non-blocking mode; otherwise it waits for data.
    read.size = socket.read_some(boost::asio::buffer(buffer, capacity), read.error);
    read.emptied = would_block(read.error);
    return read;
}

} // namespace qd::net::stream
