// libFuzzer target for URL hosts as a browser resolves them: the written
// host in, the canonical name (or none) out; the end of a host in running
// text. Seeds in mime/fuzz/url_host/.
#include "mime/url_host.h"

#include <boost/system/system_error.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace {

// A name as resolved: the printable ASCII a browser keeps in a host, no
// capitals, labels not empty, no trailing dot.
bool is_canonical(const std::string& host)
{
    if (host.empty() || host.front() == '.' || host.back() == '.' || host.find("..") != std::string::npos)
        return false;
    for (unsigned char c : host)
        if (c <= 0x20 || c >= 0x7f || (c >= 'A' && c <= 'Z') ||
            std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos)
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    const std::size_t end = qd::utils::url_host_end(text, 0, size);
    if (end > size)
        __builtin_trap();
    qd::utils::url_hosts_t hosts;
    try {
        const auto host = qd::utils::canonical_url_host(std::string_view(text, size), hosts);
        if (host && !is_canonical(*host))
            __builtin_trap();
        // The cache answers a repeat as the first call did.
        const auto again = qd::utils::canonical_url_host(std::string_view(text, size), hosts);
        if (host != again)
            __builtin_trap();
        if (end > 0) {
            const auto prefix = qd::utils::canonical_url_host(std::string_view(text, end), hosts);
            if (prefix && !is_canonical(*prefix))
                __builtin_trap();
        }
    } catch (const boost::system::system_error&) {
        // the IDNA budget of one text: a scan limit
    }
    return 0;
}
