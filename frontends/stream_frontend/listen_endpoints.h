// The listener groups that a front end's socket list asks for.
//
// Each `qz::AnySocket` is a local path (the local group) or an address text
// with a port: an IPv6 address text goes to the IPv6 group, a dotted IPv4
// address, or an IPv4-mapped IPv6 one (::ffff:a.b.c.d), to the IPv4 group.
// Entries
// keep their configuration order; the server sorts and drops repeats.
//
// Refused, with `boost::system::system_error` whose text names the
// configuration field: an address that is neither IPv6 nor IPv4 (a host
// name included), a port above 65535 and an entry with neither form
// (EINVAL), and a path longer
// than `max_local_path` (ENAMETOOLONG). Nothing is half-built: the caller
// changes nothing when this throws.
#pragma once

#include "net/server.h"

#include "list.pb.h"

#include <cstddef>
#include <vector>

namespace qd::stream_frontend {

struct listen_endpoints_t {
    std::vector<net::stream::server_t::tcp_endpoint_t> ipv4;
    std::vector<net::stream::server_t::tcp_endpoint_t> ipv6;
    std::vector<net::stream::server_t::local_endpoint_t> local;
};

// The longest local socket path (the address's path field less its NUL).
constexpr std::size_t max_local_path = 103;

// `field` names the socket list in the exception's text, e.g. "spamd_socket".
listen_endpoints_t make_listen_endpoints(const qz::AnySocketList& sockets, const char* field);

// One local path, for a front end configured with a single socket path.
listen_endpoints_t make_local_endpoint(const std::string& path, const char* field);

} // namespace qd::stream_frontend
