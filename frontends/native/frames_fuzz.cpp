// libFuzzer target for the native client protocol as a local program's
// bytes reach the daemon: the input is written to the far end of a real
// socket pair and served by a native client (frame link, message parse and
// check, request assembly and limits) until end of input; every request
// that is complete is processed at once without rules, and its reply sent
// (and dropped). Seeds in frontends/native/fuzz/frames/.
#include "frontends/native/client.h"
#include "framework/fuzz_peer.h"
#include "framework/fuzz_quiet_log.h"

#include <chrono>
#include <cstdint>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qd::fuzz::quiet_log_once();
    if (size > qd::fuzz::max_fed_size)
        return 0;
    boost::asio::io_service io;
    qd::fuzz::fed_pair_t pair(io, data, size);
    qd::client::limits_t limits;
    limits.max_request_bytes = 1 << 20;
    limits.max_connection_bytes = 1 << 20;
    auto client = std::make_shared<qd::client::client_t>(
        [](qd::rules::processing_task_data_t*, const qd::rules::engine_t::completion_t& done) {
            qd::rules::processing_result_t processed;
            done(processed);
        },
        limits);
    client->start(pair.ours);
    // The client closes its end at the end of input.
    pair.run_until_closed(io, std::chrono::seconds(5));
    return 0;
}
