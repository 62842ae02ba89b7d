// The errors the MIME model throws, in one place.
#pragma once

namespace qd::mime {

// boost::system::system_error with EC_SCAN_LIMIT_REACHED and the context
// "mime" ("mime: Scan limit reached"): a walk went deeper than its limit.
[[noreturn]] void throw_scan_limit_reached();

} // namespace qd::mime
