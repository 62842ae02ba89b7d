// libFuzzer target for the milter parser as an MTA's bytes reach it: the
// first input byte picks the size of the chunks the rest is fed in (reads
// end anywhere), the delegate looks at everything handed to it. Seeds in
// frontends/milter/fuzz/protocol/ (whole sessions as Postfix sends them).
#include "frontends/milter/protocol.h"
#include "framework/fuzz_feed.h"
#include "framework/fuzz_quiet_log.h"

#include <algorithm>
#include <cstdint>

namespace {

struct delegate_t final : qd::milter::protocol_t::delegate_t {
    std::size_t bytes = 0;
    void abort() override {}
    void body(std::string_view chunk) override { bytes += chunk.size(); }
    void body_eob(std::string_view chunk) override { bytes += chunk.size(); }
    void connect(const qz::AnySocket& peer) override { bytes += peer.ByteSizeLong(); }
    void data() override {}
    void eoh() override {}
    void header(const std::pair<std::string, std::string>& field) override
    {
        bytes += field.first.size() + field.second.size();
    }
    void helo(const std::string& name) override { bytes += name.size(); }
    void mail(const std::string& sender) override { bytes += sender.size(); }
    void optneg(const qd::milter::protocol_t::options_t&) override {}
    void rcpt(const std::string& recipient) override { bytes += recipient.size(); }
    void quit() override {}
    void quit_nc() override {}
    void unknown() override {}
    void error(const boost::system::error_code&) override {}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qd::fuzz::quiet_log_once();
    if (size == 0)
        return 0;
    delegate_t delegate;
    qd::milter::protocol_t parser(delegate, 1 << 20);
    qd::fuzz::feed_in_chunks(data, size, [&](const char* p, std::size_t n) {
        parser.parse(p, n);
        return !parser.failed();
    });
    (void)parser.macros().size();
    return 0;
}
