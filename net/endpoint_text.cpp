#include "net/endpoint_text.h"

namespace qd::net::stream {

std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint)
{
    const auto address = endpoint.address();
    const std::string port = std::to_string(endpoint.port());
    if (address.is_v6())
        return "[" + address.to_string() + "]:" + port;
    return address.to_string() + ":" + port;
}

std::string endpoint_text(const boost::asio::local::stream_protocol::endpoint& endpoint)
{
    return endpoint.path();
}

} // namespace qd::net::stream
