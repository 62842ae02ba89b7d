// UTF-8 helpers and the exception pointer of an asynchronous condition.
#include "framework/error.h"
#include "mime/url_finder.h"

#include <cstdint>
#include <cstring>

namespace qd::utils {

// Well-formed UTF-8 as the strict converters read it: no overlong forms, no
// surrogates, nothing above U+10FFFF, no stray or missing continuation
// bytes. Runs of ASCII are checked eight bytes at a time.
bool is_valid_utf8(std::string_view text)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        if (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, sizeof word);
            if ((word & 0x8080808080808080ull) == 0) {
                p += 8;
                continue;
            }
        }
        const unsigned lead = *p;
        if (lead < 0x80) {
            ++p;
            continue;
        }
        std::ptrdiff_t length = 0;
        unsigned low = 0x80, high = 0xBF; // range of the second byte
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0)
                low = 0xA0;
            else if (lead == 0xED)
                high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0)
                low = 0x90;
            else if (lead == 0xF4)
                high = 0x8F;
        } else {
            return false;
        }
        if (end - p < length || p[1] < low || p[1] > high)
            return false;
        for (std::ptrdiff_t i = 2; i < length; ++i)
            if ((p[i] & 0xC0) != 0x80)
                return false;
        p += length;
    }
    return true;
}

std::string sanitize_utf8(const std::string& text)
{
    if (is_valid_utf8(text))
        return text;
    std::string out(text);
    for (char& c : out)
        if (static_cast<unsigned char>(c) >= 0x80)
            c = '?';
    return out;
}

std::exception_ptr make_exception_ptr(const boost::system::error_code& ec, const std::string& context)
{
    if (!ec)
        return nullptr;
    std::string what = context.empty() ? ec.message() : context + ": " + ec.message();
    return std::make_exception_ptr(cf_exception_t(ec, what));
}

} // namespace qd::utils
