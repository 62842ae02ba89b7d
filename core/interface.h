// The front end that submits a message, as the rules engine and the
// statistics see it.
#pragma once

namespace qd {

enum interface_t : int {
    native_interface = 0,
    milter_interface = 1,
    spamd_interface = 2,
    rspamd_interface = 3,
};

} // namespace qd
