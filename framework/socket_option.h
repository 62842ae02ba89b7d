// Conversions between option texts (the values an option parser delivers
// for one option, the last one counting) and the socket messages.
//
// Accepted forms: "a.b.c.d:port", "[v6-address]:port", and for AnySocket
// also an absolute local socket path ("/..."). Host names are refused.
// Rejections throw boost::system::system_error EC_INVALID_OPTION_VALUE with
// an empty context ("Invalid option value"); see each function for the
// errors passed through unchanged.
#pragma once

#include "socket.pb.h"

#include <string>
#include <vector>

using option_values_t = std::vector<std::string>;

// The empty text gives the empty address; anything else must be an IP address.
void ip_address_from_option(const option_values_t& values, qz::IPAddress& out);
option_values_t ip_address_to_option(const qz::IPAddress& address);

// The empty text gives the empty address and port 0. An unparsable host
// throws the address parser's error, a port above 65535 the conversion's;
// port 0 is refused. The address is stored in canonical form.
void ip_socket_from_option(const option_values_t& values, qz::IPSocket& out);
// "[v6]:port" or "v4:port"; the empty text when the address is empty or the
// port is 0.
option_values_t ip_socket_to_option(const qz::IPSocket& socket);

// Every failure is EC_INVALID_OPTION_VALUE; port 0 is accepted and the host
// is kept as written.
void any_socket_from_option(const option_values_t& values, qz::AnySocket& out);
option_values_t any_socket_to_option(const qz::AnySocket& socket);
