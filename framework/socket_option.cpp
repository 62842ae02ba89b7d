/*
 * Turns the last text given for an option into an address or socket message, and such a message
 * back into text. The socket readers cut the text with one shared matcher, then give the host to
 * the Asio address parser and the port to lexical_cast. The socket writers share one formatter,
 * which puts IPv6 addresses in the brackets the matcher expects. No state is kept between calls.
 */
#include "framework/socket_option.h"

#include "framework/error.h"

#include <boost/asio/ip/address.hpp>
#include <boost/lexical_cast.hpp>

#include <string_view>

namespace {

[[noreturn]] void invalid_value()
{
    throw boost::system::system_error(qz::make_error_code(qz::EC_INVALID_OPTION_VALUE), "");
}

const std::string& last_value(const option_values_t& values)
{
    if (values.empty())
        invalid_value();
    return values.back();
}

struct host_port_t {
    std::string host;
    std::string port;
};

bool all_of(std::string_view text, bool (*accept)(char))
{
    if (text.empty())
        return false;
    for (char c : text) {
        if (!accept(c))
            return false;
    }
    return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_v4_char(char c) { return is_digit(c) || c == '.'; }

bool is_v6_char(char c)
{
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

// Matches the whole text against "[0-9.]+:[0-9]+" or
// "\[[0-9A-Fa-f:.]+\]:[0-9]+" (a hand-written matcher: no recursion, so
// the length of the text does not matter).
bool split_host_port(std::string_view text, host_port_t& out)
{
    // The last colon is the separator, so colons inside a bracketed host stay in the head:
    // "[::1]:8025" gives "[::1]" and "8025". Without a port, "[::1]" leaves "1]", which is not all
    // digits.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || !all_of(text.substr(colon + 1), is_digit))
        return false;
    const std::string_view port = text.substr(colon + 1);
    const std::string_view head = text.substr(0, colon);
    // This checks characters only: "1.2.3" passes and is left for make_address to refuse, while
    // the head "::1" of "::1:25" fails for want of brackets.
    if (all_of(head, is_v4_char)) {
        out.host.assign(head);
        out.port.assign(port);
        return true;
    }
    if (head.size() >= 3 && head.front() == '[' && head.back() == ']' &&
        all_of(head.substr(1, head.size() - 2), is_v6_char)) {
        out.host.assign(head.substr(1, head.size() - 2));
        out.port.assign(port);
        return true;
    }
    return false;
}

std::string socket_text(const std::string& address, std::uint32_t port)
{
    if (address.empty() || port == 0)
        return {};
    // Parsing only decides whether brackets are needed; the address is printed as stored. Text
    // that is no IP address throws here.
    const auto parsed = boost::asio::ip::make_address(address);
    if (parsed.is_v6())
        return "[" + address + "]:" + std::to_string(port);
    return address + ":" + std::to_string(port);
}

} // namespace

void ip_address_from_option(const option_values_t& values, qz::IPAddress& out)
{
    const std::string& text = last_value(values);
    if (!text.empty()) {
        boost::system::error_code error;
        boost::asio::ip::make_address(text, error);
        if (error)
            invalid_value();
    }
    out.set_address(text);
}

option_values_t ip_address_to_option(const qz::IPAddress& address) { return {address.address()}; }

void ip_socket_from_option(const option_values_t& values, qz::IPSocket& out)
{
    const std::string& text = last_value(values);
    if (text.empty()) {
        out.set_address("");
        out.set_port(0);
        return;
    }
    host_port_t parts;
    if (!split_host_port(text, parts))
        invalid_value();
    const auto address = boost::asio::ip::make_address(parts.host);
    const auto port = boost::lexical_cast<std::uint16_t>(parts.port);
    if (port == 0)
        invalid_value();
    // Written only after both conversions and the zero check, so a refused text leaves the message
    // as it was.
    out.set_address(address.to_string());
    out.set_port(port);
}

option_values_t ip_socket_to_option(const qz::IPSocket& socket)
{
    return {socket_text(socket.address(), socket.port())};
}

void any_socket_from_option(const option_values_t& values, qz::AnySocket& out)
{
    const std::string& text = last_value(values);
    // front() needs a non-empty text. An empty one falls through to the matcher, which refuses it
    // for having no colon.
    if (!text.empty() && text.front() == '/') {
        out.set_local(text);
        return;
    }
    host_port_t parts;
    if (!split_host_port(text, parts))
        invalid_value();
    // The parser and the cast throw different types; catching their common base gives callers one
    // error.
    try {
        boost::asio::ip::make_address(parts.host);
        const auto port = boost::lexical_cast<std::uint16_t>(parts.port);
        // Asked for only once host and port have converted, because mutable_ip() drops a local
        // path already set in the message.
        auto* ip = out.mutable_ip();
        ip->set_address(parts.host);
        ip->set_port(port);
    } catch (const std::exception&) {
        invalid_value();
    }
}

option_values_t any_socket_to_option(const qz::AnySocket& socket)
{
    switch (socket.type_case()) {
    case qz::AnySocket::kLocal:
        return {socket.local()};
    case qz::AnySocket::kIp:
        return {socket_text(socket.ip().address(), socket.ip().port())};
    default:
        return {std::string()};
    }
}
