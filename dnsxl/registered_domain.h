// The SURBL reduction of a host name to its registered domain: the longest
// suffix of the host that the built-in suffix table lists (a top-level
// label always counts as one) plus one label, or the whole host when it is
// exactly a listed suffix or has a single label.
//
// One trailing dot is dropped; labels match the table without regard to
// ASCII case and the result keeps the host's own letters. Where the walk
// meets an empty label ("a..com") the result is what follows it, starting
// with its dot (".com"); an empty top-level label gives "". Callers that
// build a query name must reject such results. Never throws, allocates
// only the result, and looks at no more than the last five labels.
#pragma once

#include <string>

namespace qd::dnsxl::utils::surbl {

std::string reduce_to_registered_domain(const std::string& host);

} // namespace qd::dnsxl::utils::surbl
