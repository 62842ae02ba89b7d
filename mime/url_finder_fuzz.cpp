// libFuzzer target for the URL finder over message text, the reading of
// HTML text in its encoding, and the UTF-8 helpers the conditions use on
// it. Seeds in mime/fuzz/url_finder/.
#include "mime/encoding_labels.h"
#include "mime/url_finder.h"

#include <boost/system/system_error.hpp>

#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    std::size_t found = 0;
    const auto check = [&](const std::string& scheme, const std::string& host, const std::string& port,
                           const std::string& path, const std::string& query) {
        found += scheme.size() + host.size() + port.size() + path.size() + query.size();
        // A host as resolved: printable ASCII a browser keeps in a host,
        // no capitals, no empty label, no trailing dot.
        if (host.empty() || host.back() == '.' || host.front() == '.' || host.find("..") != std::string::npos)
            __builtin_trap();
        for (unsigned char c : host)
            if (c <= 0x20 || c >= 0x7f || (c >= 'A' && c <= 'Z') ||
                std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos)
                __builtin_trap();
        if (path.size() > size || query.size() > size)
            __builtin_trap();
    };
    try {
        qd::utils::find_urls(check, text, size);
        qd::utils::find_urls_in_body(check, std::string(text, size), true);
        static const char* const labels[] = {
            "utf-8", "unicodefeff", "utf-16be", "x-user-defined", "iso-2022-kr", "gb2312", "latin1", "x-nosuch", ""};
        const char* label = labels[size == 0 ? 0 : data[0] % (sizeof labels / sizeof *labels)];
        qd::utils::find_urls_in_body(check, qd::mime::html_reader_text(std::string_view(text, size), label), true);
    } catch (const boost::system::system_error&) {
        // the IDNA budget of one text: a scan limit
    }
    const std::string whole(text, size);
    const std::string clean = qd::utils::sanitize_utf8(whole);
    if (!qd::utils::is_valid_utf8(clean) && qd::utils::is_valid_utf8(whole))
        __builtin_trap();
    return found == 0 ? 0 : 0;
}
