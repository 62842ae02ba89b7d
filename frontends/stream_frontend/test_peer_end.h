// Test support for the servers' tests: the peer's end of a connection a
// server serves, read until the server closes it.
#pragma once

#include <boost/asio/io_service.hpp>

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>

namespace qd::stream_frontend::testing {

// Runs `io` until `peer` reads end of file (true) or `limit` passes; what
// the server writes on the way is read and dropped.
template <typename Socket>
bool served_until_closed(boost::asio::io_service& io, Socket& peer, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        io.restart();
        io.run_for(std::chrono::milliseconds(10));
        char buffer[4096];
        ssize_t n;
        while ((n = ::recv(peer.native_handle(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
        }
        if (n == 0)
            return true;
    }
    return false;
}

} // namespace qd::stream_frontend::testing
