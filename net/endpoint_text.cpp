/*
 * Turns stream endpoints and the peers of connected sockets into strings, with one overload per
 * protocol so that generic callers can pass either kind.
 */
#include "net/endpoint_text.h"

#include <sys/socket.h>

namespace qd::net::stream {

std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint)
{
    const auto address = endpoint.address();
    const std::string port = std::to_string(endpoint.port());
    // Without brackets, ::1 with port 25 would read ::1:25, itself a valid IPv6 address.
    if (address.is_v6())
        return "[" + address.to_string() + "]:" + port;
    return address.to_string() + ":" + port;
}

std::string endpoint_text(const boost::asio::local::stream_protocol::endpoint& endpoint) { return endpoint.path(); }

std::string peer_text(const boost::asio::ip::tcp::socket& socket)
{
    boost::system::error_code error;
    const auto peer = socket.remote_endpoint(error);
    return error ? "?" : endpoint_text(peer);
}

std::string peer_text(const boost::asio::local::stream_protocol::socket& socket)
{
    ucred credentials{};
    socklen_t size = sizeof credentials;
    // Asio's `native_handle` is not a const member; the cast is there only to read the descriptor.
    auto& s = const_cast<boost::asio::local::stream_protocol::socket&>(socket);
    if (::getsockopt(s.native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
        return "?";
    return "uid " + std::to_string(credentials.uid);
}

} // namespace qd::net::stream
