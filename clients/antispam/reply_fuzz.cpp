// libFuzzer target for what the anti-spam engine sends: the input is the
// byte stream of a hostile ULM on a real local socket (frames with their
// length prefixes), read by the daemon's ULM link; every score that gets
// through is mapped as the spam-score conditions map it. Seeds in
// clients/antispam/fuzz/reply/.
#include "clients/antispam/ipc.h"
#include "clients/antispam/score.h"
#include "framework/fuzz_peer.h"
#include "framework/fuzz_quiet_log.h"

#include <cmath>
#include <cstdint>
#include <memory>

namespace {

struct delegate_t final : qd::antispam::ipc_t::delegate_t {
    bool ended = false;
    void on_ready() override {}
    void on_spam_report(std::uint32_t, const ulm::SpamReport& report) override
    {
        const float score = qd::antispam::normalize_score(report.score().score());
        if (!(score >= 0.0f && score <= 1.0f) || std::isnan(score))
            __builtin_trap();
    }
    void on_error(std::uint32_t, const qz::Error&) override {}
    void on_ipc_error(const boost::system::error_code&) override { ended = true; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qd::fuzz::quiet_log_once();
    static qd::fuzz::sibling_peer_t peer;
    if (size > 64 * 1024)
        return 0;
    boost::asio::io_service io;
    auto factory = std::make_shared<qd::antispam::link_factory_t>(
        io, peer.path_request(io), qd::clients::no_link_up_timeout, cf_ipc_link_t::default_max_message_size,
        cf_ipc_link_t::default_max_queued_bytes);
    peer.serve_link(io, *factory, std::make_shared<delegate_t>(), data, size);
    return 0;
}
