// libFuzzer target for the spamd request parser as spamc's bytes reach it:
// the first input byte picks the chunk size the rest is fed in, then end of
// input. Seeds in frontends/spamd/fuzz/protocol/.
#include "frontends/spamd/protocol.h"
#include "framework/fuzz_quiet_log.h"

#include <algorithm>
#include <cstdint>

namespace {

struct delegate_t final : qd::spamd::protocol_t::delegate_t {
    void on_protocol_error(const boost::system::error_code&) override {}
    void on_command(qd::spamd::Command, const std::string& message) override { (void)message.size(); }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qd::fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const std::size_t chunk = std::size_t(data[0]) + 1;
    delegate_t delegate;
    qd::spamd::protocol_limits_t limits;
    limits.max_message_size = 1 << 20;
    limits.budget = nullptr;
    qd::spamd::protocol_t parser(&delegate, limits);
    const char* p = reinterpret_cast<const char*>(data + 1);
    std::size_t left = size - 1;
    while (left > 0) {
        const std::size_t n = std::min(chunk, left);
        parser.feed(p, n);
        p += n;
        left -= n;
    }
    parser.finish();
    return 0;
}
