// libFuzzer target for the spamd request parser as spamc's bytes reach it:
// the first input byte picks the chunk size the rest is fed in, then end of
// input. Seeds in frontends/spamd/fuzz/protocol/.
#include "frontends/spamd/protocol.h"
#include "framework/fuzz_feed.h"
#include "framework/fuzz_quiet_log.h"

#include <algorithm>
#include <cstdint>

namespace {

struct delegate_t final : qd::spamd::protocol_t::delegate_t {
    void on_protocol_error(const boost::system::error_code&) override {}
    void on_command(qd::spamd::Command, std::string& message) override { (void)message.size(); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qd::fuzz::quiet_log_once();
    if (size == 0)
        return 0;
    delegate_t delegate;
    qd::spamd::protocol_limits_t limits;
    limits.max_message_size = 1 << 20;
    limits.budget = nullptr;
    qd::spamd::protocol_t parser(&delegate, limits);
    qd::fuzz::feed_in_chunks(data, size, [&](const char* p, std::size_t n) {
        parser.feed(p, n);
        return true;
    });
    parser.finish();
    return 0;
}
