// libFuzzer target for the rspamd request parser as an MTA's bytes reach
// it: the first input byte picks the chunk size the rest is fed in. The
// limits are small so that the over-size path (read and drop to the
// announced end) is reached. Seeds in frontends/rspamd/fuzz/protocol/.
#include "frontends/rspamd/protocol.h"
#include "framework/fuzz_feed.h"
#include "framework/fuzz_quiet_log.h"

#include <algorithm>
#include <cstdint>

namespace {

struct delegate_t final : qd::rspamd::protocol_t::delegate_t {
    void on_protocol_error(const boost::system::error_code&) override {}
    void on_address(const std::string&) override {}
    void on_helo(const std::string&) override {}
    void on_from(const std::string&) override {}
    void on_rcpt(const std::string&) override {}
    void on_command(qd::rspamd::Command, std::string& message) override { (void)message.size(); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qd::fuzz::quiet_log_once();
    if (size == 0)
        return 0;
    delegate_t delegate;
    qd::rspamd::protocol_limits_t limits;
    limits.max_message_size = 4096;
    limits.max_discard_size = 1 << 20;
    limits.budget = nullptr;
    qd::rspamd::protocol_t parser(&delegate, limits);
    qd::fuzz::feed_in_chunks(data, size, [&](const char* p, std::size_t n) {
        parser.feed(p, n);
        return parser.status() == qd::rspamd::protocol_t::status_t::need_more;
    });
    return 0;
}
