// libFuzzer target for the resolv.conf reader: the first input byte picks
// the chunk size the rest is fed in (the file is read in pieces).
// Seeds in dns/fuzz/resolvconf/.
#include "dns/resolvconf.h"
#include "framework/fuzz_feed.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace {

struct callback_t final : qd::dns::resolvconf_parser_t::parser_callback_t {
    std::size_t seen = 0;
    void parser_attempts(unsigned value) override { seen += value; }
    void parser_nameserver(const std::string& token) override
    {
        if (token.size() > qd::dns::resolvconf_parser_t::max_token_length)
            __builtin_trap();
        seen += token.size();
    }
    void parser_timeout(unsigned value) override { seen += value; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    callback_t callback;
    qd::dns::resolvconf_parser_t parser(callback);
    qd::fuzz::feed_in_chunks(data, size, [&](const char* p, std::size_t n) {
        parser.parse(p, n);
        return true;
    });
    parser.finish();
    return 0;
}
