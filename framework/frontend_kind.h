// The front end that submits a message, as the rules engine and the
// statistics see it. The values are the statistics' numbering.
#pragma once

namespace qd {

enum class frontend_kind_t : int {
    native = 0,
    milter = 1,
    spamd = 2,
    rspamd = 3,
};

} // namespace qd
