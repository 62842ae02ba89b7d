// libFuzzer target for the URL finder over message text, and the UTF-8
// helpers the conditions use on it. Seeds in mime/fuzz/url_finder/.
#include "mime/url_finder.h"

#include <boost/system/system_error.hpp>

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    std::size_t found = 0;
    const auto check = [&](const std::string& scheme, const std::string& host, const std::string& port,
                           const std::string& path, const std::string& query) {
        found += scheme.size() + host.size() + port.size() + path.size() + query.size();
        // A host as resolved: ASCII host characters in lower case, no
        // empty label, no trailing dot.
        if (host.empty() || host.back() == '.' || host.front() == '.' || host.find("..") != std::string::npos)
            __builtin_trap();
        for (unsigned char c : host)
            if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.'))
                __builtin_trap();
        if (path.size() > size || query.size() > size)
            __builtin_trap();
    };
    try {
        qd::utils::find_urls(check, text, size);
        qd::utils::find_urls_in_body(check, std::string(text, size), true);
    } catch (const boost::system::system_error&) {
        // the IDNA budget of one text: a scan limit
    }
    const std::string whole(text, size);
    const std::string clean = qd::utils::sanitize_utf8(whole);
    if (!qd::utils::is_valid_utf8(clean) && qd::utils::is_valid_utf8(whole))
        __builtin_trap();
    return found == 0 ? 0 : 0;
}
