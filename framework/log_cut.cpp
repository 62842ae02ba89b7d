#include "framework/log_cut.h"

#include "framework/utf8_cut.h"

namespace qd {

std::string log_cut(std::string_view text, std::size_t max_size)
{
    if (text.size() <= max_size)
        return std::string(text);
    std::string out(text.substr(0, utf8_cut(text, max_size)));
    out += "... (";
    out += std::to_string(text.size());
    out += " bytes)";
    return out;
}

} // namespace qd
