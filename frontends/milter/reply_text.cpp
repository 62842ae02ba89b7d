#include "frontends/milter/reply_text.h"

#include "framework/utf8_cut.h"

namespace qd::milter {

std::string smtp_reply_text(std::string_view text, std::size_t max_size)
{
    std::string out;
    out.reserve(text.size() + 16);
    for (const char c : text) {
        if (c == '\r' || c == '\n' || c == '\0')
            out.push_back(' ');
        else if (c == '%')
            out += "%%";
        else
            out.push_back(c);
        // Enough to cut from; one byte more shows that a cut is needed.
        if (out.size() > max_size + 1)
            break;
    }
    std::size_t size = utf8_cut(out, max_size);
    // Never keep half of a doubled '%': an odd run of them at the end loses one.
    std::size_t percents = 0;
    while (percents < size && out[size - 1 - percents] == '%')
        ++percents;
    if (percents % 2 != 0)
        --size;
    out.resize(size);
    return out;
}

} // namespace qd::milter
