#include "frontends/stream_frontend/listen_endpoints.h"

#include <boost/asio/ip/address.hpp>
#include <boost/system/system_error.hpp>

#include <cerrno>

namespace qd::stream_frontend {

namespace {

// "spamd_socket 127.0.0.1:0: Invalid argument": the field and the entry.
[[noreturn]] void refuse(int error, const char* field, const std::string& value)
{
    throw boost::system::system_error(error, boost::system::system_category(), std::string(field) + " " + value);
}

std::string entry_text(const qz::AnySocket& socket)
{
    if (socket.has_local())
        return socket.local();
    if (socket.has_ip())
        return socket.ip().address() + ":" + std::to_string(socket.ip().port());
    return "(empty entry)";
}

void add_local(listen_endpoints_t& result, const std::string& path, const char* field)
{
    if (path.size() > max_local_path)
        refuse(ENAMETOOLONG, field, path.substr(0, max_local_path) + "...");
    result.local.emplace_back(path);
}

} // namespace

listen_endpoints_t make_listen_endpoints(const qz::AnySocketList& sockets, const char* field)
{
    listen_endpoints_t result;
    for (const qz::AnySocket& socket : sockets.socket()) {
        if (socket.has_local()) {
            add_local(result, socket.local(), field);
        } else if (socket.has_ip()) {
            // The field is 32 bits wide; a larger number is a slip in the
            // configuration, not a port to cut down to 16 bits.
            // Port 0 would listen wherever the system chooses, where no
            // MTA is configured to connect.
            if (socket.ip().port() > 0xffffu || socket.ip().port() == 0)
                refuse(EINVAL, field, entry_text(socket));
            const auto port = static_cast<unsigned short>(socket.ip().port());
            boost::system::error_code error;
            const auto v6 = boost::asio::ip::make_address_v6(socket.ip().address(), error);
            if (!error && v6.is_v4_mapped()) {
                // An IPv6-only socket cannot bind ::ffff:a.b.c.d; what is
                // meant is the IPv4 address.
                result.ipv4.emplace_back(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6), port);
                continue;
            }
            if (!error) {
                result.ipv6.emplace_back(v6, port);
                continue;
            }
            const auto v4 = boost::asio::ip::make_address_v4(socket.ip().address(), error);
            if (error)
                refuse(EINVAL, field, entry_text(socket));
            result.ipv4.emplace_back(v4, port);
        } else {
            // Nothing to listen on: refuse rather than guess.
            refuse(EINVAL, field, entry_text(socket));
        }
    }
    return result;
}

listen_endpoints_t make_local_endpoint(const std::string& path, const char* field)
{
    listen_endpoints_t result;
    add_local(result, path, field);
    return result;
}

} // namespace qd::stream_frontend
