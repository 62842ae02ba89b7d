// One conversation with a listener of the daemon, as the process tests
// have it on the wire: connect, send the request (in pieces when asked),
// close the sending side when asked, and read every byte until the daemon
// closes the connection. A read that waits longer than `wait` for the next
// byte ends the reply with "<no end of file>"; a connection that cannot be
// made is "<no connection>".
#pragma once

#include <chrono>
#include <string>

namespace qd::standin {

struct exchange_t {
    // The request goes out in these many pieces, 5 ms apart.
    int pieces = 1;
    // Close the sending side after the request.
    bool half_close = false;
    // How long a read waits for the next byte.
    std::chrono::seconds wait{5};
    // A reset counts as the daemon's close, not as a failed read.
    bool reset_is_close = false;
};

// A connected stream socket, or -1.
int connect_loopback(unsigned short port);
int connect_local(const std::string& path);

// Talks over `fd` (from the functions above; closed here, -1 gives
// "<no connection>") and returns what the daemon sent.
std::string exchange_on(int fd, const std::string& request, const exchange_t& how = {});

} // namespace qd::standin
