// libFuzzer target for the resolv.conf reader: the first input byte picks
// the chunk size the rest is fed in (the file is read in pieces).
// Seeds in dns/fuzz/resolvconf/.
#include "dns/resolvconf.h"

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
    const std::size_t chunk = std::size_t(data[0]) + 1;
    callback_t callback;
    qd::dns::resolvconf_parser_t parser(callback);
    const char* p = reinterpret_cast<const char*>(data + 1);
    std::size_t left = size - 1;
    while (left > 0) {
        const std::size_t n = std::min(chunk, left);
        parser.parse(p, n);
        p += n;
        left -= n;
    }
    parser.finish();
    return 0;
}
