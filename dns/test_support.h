// Test support: driving the I/O service until a condition holds, and what
// one query's completion brought.
#pragma once

#include "dns/client.h"

#include <boost/asio/io_service.hpp>
#include <boost/system/error_code.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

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

// The end of one query: its error and the query with its response.
struct outcome_t {
    bool done = false;
    boost::system::error_code ec;
    client::query_ptr query;
};

// A completion handler that fills `outcome`; a second call fails the test.
inline auto record_into(const std::shared_ptr<outcome_t>& outcome)
{
    return [outcome](const client::query_ptr& q, const boost::system::error_code& ec) {
        EXPECT_FALSE(outcome->done) << "handler called twice";
        outcome->done = true;
        outcome->ec = ec;
        outcome->query = q;
    };
}

} // namespace qz::dns::testing
