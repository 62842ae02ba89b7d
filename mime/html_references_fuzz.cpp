// libFuzzer target for the HTML character-reference decoder: linear, never
// longer than its input, valid UTF-8 in gives valid UTF-8 out.
// Seeds in mime/fuzz/html_references/.
#include "mime/html_references.h"
#include "mime/url_finder.h"

#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string decoded = qd::utils::decode_html_references(text);
    if (decoded.size() > text.size())
        __builtin_trap();
    if (qd::utils::is_valid_utf8(text) && !qd::utils::is_valid_utf8(decoded))
        __builtin_trap();
    return 0;
}
