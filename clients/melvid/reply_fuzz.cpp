// libFuzzer target for MelviD's reply frames as the daemon reads them: the
// frame parsed with its answer lines kept as views, which must agree with
// the generated parser on whether the frame is readable and on every line;
// read without its lines, on whether it is readable and on its serial.
// Seeds in clients/melvid/fuzz/reply/.
#include "clients/melvid/reply_parse.h"
#include "framework/fuzz_quiet_log.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qd::fuzz::quiet_log_once();
    const std::string_view frame(reinterpret_cast<const char*>(data), size);
    qd::melvid::reply_t reply;
    const bool parsed = qd::melvid::parse_reply(frame, reply);
    mq::ServerMessage whole;
    const bool reference = whole.ParsePartialFromArray(data, int(size)) && whole.IsInitialized();
    if (parsed != reference)
        __builtin_trap();
    mq::ServerMessage head;
    if (qd::melvid::parse_head(frame, head) != reference)
        __builtin_trap();
    if (!parsed)
        return 0;
    if (head.serial() != whole.serial() || head.has_serial() != whole.has_serial())
        __builtin_trap();
    if (std::size_t(whole.data_size()) != reply.lines.size())
        __builtin_trap();
    std::size_t i = 0;
    for (const auto& line : reply.lines) {
        if (std::string_view(line) != whole.data(int(i)))
            __builtin_trap();
        ++i;
    }
    return 0;
}
