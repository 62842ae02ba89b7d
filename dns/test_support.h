// Test support: driving the I/O service until a condition holds.
#pragma once

#include <boost/asio/io_service.hpp>

#include <chrono>
#include <functional>

namespace qz::dns::testing {

// Runs handlers until `done` holds or `limit` has passed; returns `done`.
inline bool run_until(boost::asio::io_service& io, const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
        io.restart();
        io.run_one_for(std::chrono::milliseconds(20));
    }
    return done();
}

// Runs whatever is ready for about `period`, to let stray datagrams arrive.
inline void run_for(boost::asio::io_service& io, std::chrono::milliseconds period)
{
    run_until(
        io, [] { return false; }, period);
}

} // namespace qz::dns::testing
