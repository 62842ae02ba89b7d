// What a DNSxL query name may be: the looked-up name joined to the zone
// must encode as a DNS name. A host from mail that cannot (an empty label,
// a label over 63 bytes, over 253 bytes with the zone) is not listed, so
// the conditions must not send it: a query that fails would fail the whole
// message and let one crafted URL pass every message unchecked.
#pragma once

#include <string>

namespace qd::dnsxl {

inline constexpr std::size_t max_label_length = 63;
inline constexpr std::size_t max_name_length = 253; // without the final dot

// Whether `name` "." `zone` (one trailing dot of the zone ignored) is a
// name of non-empty labels within the limits.
bool is_valid_query_name(const std::string& name, const std::string& zone);

// ASCII lower case: query names that differ only in case ask the same.
std::string query_key(const std::string& name);

} // namespace qd::dnsxl
