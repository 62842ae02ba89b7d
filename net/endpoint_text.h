// Texts of stream endpoints for log lines: "address:port" for TCP, with an
// IPv6 address in square brackets (a scope id follows the address after
// '%'), and the path for a local socket.
//
// The peer of a connected socket (`peer_text`): its endpoint for TCP, "uid "
// and the connecting process's user id (SO_PEERCRED) for a local socket,
// whose peer has no address; "?" when the system cannot tell (the peer gone).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <string>

namespace qd::net::stream {

std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);
std::string endpoint_text(const boost::asio::local::stream_protocol::endpoint& endpoint);
std::string peer_text(const boost::asio::ip::tcp::socket& socket);
std::string peer_text(const boost::asio::local::stream_protocol::socket& socket);

} // namespace qd::net::stream
