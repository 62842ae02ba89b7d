// libFuzzer target for the strings-file push parser: the input is fed whole
// and again in two pieces split where its first byte says; both feeds must
// give the same entries and fail at the same line and column. Seeds in
// repack/fuzz/strings_parser/.
#include "repack/strings_parser.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

struct outcome_t {
    std::vector<std::pair<std::string, std::string>> entries;
    bool failed = false;
    int line = 0;
    int column = 0;
    bool complete = false;
};

outcome_t parse(const char* data, std::size_t size, std::size_t split)
{
    outcome_t out;
    qd::utils::strings_parser_t parser;
    const auto add = [&](std::string&& key, std::string&& value) { out.entries.emplace_back(key, value); };
    try {
        parser.feed(data, data + split, add);
        parser.feed(data + split, data + size, add);
        out.complete = parser.complete();
    } catch (const qd::utils::strings_parser_exception_t& e) {
        out.failed = true;
        out.line = e.line();
        out.column = e.column();
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    const outcome_t whole = parse(text, size, size);
    const std::size_t split = size == 0 ? 0 : data[0] % (size + 1);
    const outcome_t pieces = parse(text, size, split);
    if (whole.entries != pieces.entries || whole.failed != pieces.failed || whole.line != pieces.line ||
        whole.column != pieces.column || whole.complete != pieces.complete)
        __builtin_trap();
    return 0;
}
