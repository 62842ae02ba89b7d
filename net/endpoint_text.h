// Texts of stream endpoints for log lines: "address:port" for TCP, with an
// IPv6 address in square brackets (a scope id follows the address after
// '%'), and the path for a local socket.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <string>

namespace qd::net::stream {

std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);
std::string endpoint_text(const boost::asio::local::stream_protocol::endpoint& endpoint);

} // namespace qd::net::stream
