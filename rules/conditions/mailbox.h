// The canonical form of an envelope address: the mailbox an MTA delivers
// to, however the client spelled it in MAIL FROM or RCPT TO. The envelope
// conditions test it as well as the text sent, so that a pattern for
// spammer@client.test also holds for "spammer"@client.test,
// spam\mer@client.test, <@relay.example:spammer@client.test> and
// spammer@client.test. (RFC 5321 4.1.2: a quoted local part and its
// quoted-pairs name the same mailbox; a source route is ignored, 3.6.1;
// a trailing dot ends an absolute domain name).
#pragma once

#include <string>
#include <string_view>

namespace qd::rules::conditions {

// The address without angle brackets and source route, its local part
// unquoted (quoted-pairs resolved) and its domain without trailing dots.
// Linear in the text; a text that is no address comes back unchanged.
std::string canonical_mailbox(std::string_view address);

} // namespace qd::rules::conditions
