// libFuzzer target for the native client protocol as a local program's
// bytes reach the daemon: the input is written to the far end of a real
// socket pair and served by a native client (frame link, message parse and
// check, request assembly and limits) until end of input; every request
// that is complete is processed at once without rules, and its reply sent
// (and dropped). Seeds in frontends/native/fuzz/frames/.
#include "frontends/native/client.h"
#include "framework/fuzz_quiet_log.h"

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qd::fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 64 * 1024)
        return 0;
    using local = boost::asio::local::stream_protocol;
    boost::asio::io_service io;
    auto ours = std::make_shared<local::socket>(io);
    local::socket theirs(io);
    boost::asio::local::connect_pair(*ours, theirs);
    boost::asio::write(theirs, boost::asio::buffer(data, size));
    theirs.shutdown(boost::asio::socket_base::shutdown_send);
    qd::client::limits_t limits;
    limits.max_request_bytes = 1 << 20;
    limits.max_connection_bytes = 1 << 20;
    auto client = std::make_shared<qd::client::client_t>(
        [](qd::rules::processing_task_data_t*, const qd::rules::engine_t::completion_t& done) {
            done(nullptr, qd::MimeScanReport());
        },
        limits);
    client->start(ours);
    // Replies are read and dropped, so that the client never waits on them.
    std::array<char, 4096> sink;
    std::function<void()> drain = [&] {
        theirs.async_read_some(boost::asio::buffer(sink), [&](const boost::system::error_code& error, std::size_t) {
            if (error)
                io.stop();
            else
                drain();
        });
    };
    drain();
    // The client closes its end at the end of input; the bound is for a
    // fault that would keep it open.
    io.run_for(std::chrono::seconds(5));
    return 0;
}
