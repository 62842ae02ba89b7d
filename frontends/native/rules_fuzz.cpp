// libFuzzer target for the rule sets a local program sends: the input is
// the byte stream of a hostile native client (frames with their length
// prefixes: rule set, envelope, options and message), served by a native
// client whose requests run through the real rules engine, every condition
// kind included. The siblings are absent (the scanning agent never answers,
// ULM is not installed, MelviD is not configured) and the DNS block lists
// ask a resolver on loopback only; each input is given a bounded time, then
// everything still running is cancelled. Seeds in frontends/native/fuzz/rules/.
#include "framework/fuzz_peer.h"
#include "framework/fuzz_quiet_log.h"
#include "frontends/native/client.h"
#include "rules/engine.h"
#include "rules/test_host.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

namespace {

// A resolv.conf of its own: no query of a block-list condition leaves
// the machine.
const std::string& loopback_resolv_conf()
{
    static const std::string path = [] {
        char dir[] = "/tmp/quild-fuzz-rules-XXXXXX";
        if (!::mkdtemp(dir))
            std::abort();
        const std::string file = std::string(dir) + "/resolv.conf";
        std::ofstream(file) << "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
        return file;
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qd::fuzz::quiet_log_once();
    if (size > qd::fuzz::max_fed_size)
        return 0;
    qd::rules::testing::test_host_t host;
    host.configuration.set_dns_resolver_conf_path(loopback_resolv_conf());
    host.config_updated();
    qd::rules::engine_t engine(host);
    boost::asio::io_service& io = host.io_service;
    qd::fuzz::fed_pair_t pair(io, data, size);
    qd::client::limits_t limits;
    limits.max_request_bytes = 1 << 20;
    limits.max_connection_bytes = 1 << 20;
    auto client = std::make_shared<qd::client::client_t>(engine.create_processor(qd::frontend_kind_t::native), limits);
    client->start(pair.ours);
    pair.run_until_closed(io, std::chrono::seconds(2));
    // What is still out (a scan nobody answers, a DNS query) is cancelled:
    // the client is gone, then the daemon shuts down.
    boost::system::error_code ignored;
    pair.theirs.close(ignored);
    qd::fuzz::run_rest(io);
    host.shutdown();
    io.restart();
    io.poll();
    return 0;
}
