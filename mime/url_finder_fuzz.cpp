// libFuzzer target for the URL finder over message text, and the UTF-8
// helpers the conditions use on it. Seeds in mime/fuzz/url_finder/.
#include "mime/url_finder.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    std::size_t found = 0;
    qd::utils::find_urls(
        [&](const std::string& scheme, const std::string& host, const std::string& port, const std::string& path,
            const std::string& query) {
            found += scheme.size() + host.size() + port.size() + path.size() + query.size();
            // What was found lies within the input.
            if (host.size() > size)
                __builtin_trap();
        },
        text, size);
    const std::string whole(text, size);
    const std::string clean = qd::utils::sanitize_utf8(whole);
    if (!qd::utils::is_valid_utf8(clean) && qd::utils::is_valid_utf8(whole))
        __builtin_trap();
    return found == 0 ? 0 : 0;
}
