#include "frontends/milter/reply_text.h"

#include <algorithm>

namespace qd::milter {

namespace {

bool is_continuation(unsigned char c)
{
    return (c & 0xC0) == 0x80;
}

} // namespace

std::string smtp_reply_text(std::string_view text, std::size_t max_size)
{
    std::string out;
    out.reserve(std::min(text.size(), max_size));
    bool truncated = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' || c == '\n' || c == '\0')
            continue;
        const std::size_t need = c == '%' ? 2 : 1;
        if (out.size() + need > max_size) {
            truncated = true;
            break;
        }
        if (c == '%')
            out += "%%";
        else
            out.push_back(c);
    }
    // Do not end inside a multi-byte UTF-8 sequence.
    if (truncated) {
        std::size_t end = out.size();
        std::size_t back = end;
        while (back > 0 && is_continuation(static_cast<unsigned char>(out[back - 1])))
            --back;
        if (back > 0) {
            const auto lead = static_cast<unsigned char>(out[back - 1]);
            const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
            if (length > 1 && end - (back - 1) < length)
                out.resize(back - 1);
        }
    }
    return out;
}

} // namespace qd::milter
