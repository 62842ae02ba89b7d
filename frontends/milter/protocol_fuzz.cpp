// libFuzzer target for the milter parser as an MTA's bytes reach it: the
// first input byte picks the size of the chunks the rest is fed in (reads
// end anywhere), the delegate looks at everything handed to it. The same
// bytes are parsed once more in one call, where whole frames are read at
// once, and once a byte at a time: all three must give the same calls, the
// same failure and the same macro table. Seeds in
// frontends/milter/fuzz/protocol/ (whole sessions as Postfix sends them).
#include "frontends/milter/protocol.h"
#include "framework/fuzz_feed.h"
#include "framework/fuzz_quiet_log.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// Every call and its arguments, as one text.
struct delegate_t final : qd::milter::protocol_t::delegate_t {
    std::string events;
    void abort() override { add('A'); }
    void body(std::string_view chunk) override { add('B', chunk); }
    void body_eob(std::string_view chunk) override { add('E', chunk); }
    void connect(const qz::AnySocket& peer) override { add('C', peer.SerializeAsString()); }
    void data() override { add('T'); }
    void eoh() override { add('N'); }
    void header(std::string_view name, std::string_view value) override
    {
        add('L', name);
        add('l', value);
    }
    void helo(std::string_view name) override { add('H', name); }
    void mail(std::string_view sender) override { add('M', sender); }
    void optneg(const qd::milter::protocol_t::options_t& o) override
    {
        add('O', std::to_string(o.version) + "," + std::to_string(o.actions) + "," + std::to_string(o.protocol));
    }
    void rcpt(std::string_view recipient) override { add('R', recipient); }
    void quit() override { add('Q'); }
    void quit_nc() override { add('K'); }
    void unknown() override { add('U'); }
    void error(const boost::system::error_code& reason) override { add('!', std::to_string(reason.value())); }

private:
    void add(char kind, std::string_view text = {})
    {
        events.push_back(kind);
        events += std::to_string(text.size());
        events.push_back(':');
        events += text;
    }
};

struct run_t {
    delegate_t delegate;
    qd::milter::protocol_t parser{delegate, 1 << 20};

    std::string outcome() const
    {
        std::string out = delegate.events;
        out += parser.failed() ? "|failed|" : "|ok|";
        out += std::to_string(parser.macro_bytes()) + (parser.macros_over_limit() ? "+" : "-");
        parser.macros().for_each([&out](std::string_view name, std::string_view value) {
            out.append(name).append("=").append(value).append(";");
        });
        return out;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qd::fuzz::quiet_log_once();
    if (size == 0)
        return 0;
    run_t chunked;
    qd::fuzz::feed_in_chunks(data, size, [&](const char* p, std::size_t n) {
        chunked.parser.parse(p, n);
        return !chunked.parser.failed();
    });
    const char* rest = reinterpret_cast<const char*>(data + 1);
    run_t whole;
    whole.parser.parse(rest, size - 1);
    run_t bytes;
    for (std::size_t i = 0; i + 1 < size && !bytes.parser.failed(); ++i)
        bytes.parser.parse(rest + i, 1);
    if (chunked.outcome() != whole.outcome() || bytes.outcome() != whole.outcome())
        std::abort();
    return 0;
}
