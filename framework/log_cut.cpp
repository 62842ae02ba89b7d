/*
 * Renders a text whole if it fits, otherwise its head and its full size in bytes. The stream and
 * string forms are written separately and must stay identical in output.
 */
#include "framework/log_cut.h"

#include "framework/utf8_cut.h"

#include <ostream>

namespace qd {

std::ostream& operator<<(std::ostream& out, const log_cut_t& cut)
{
    if (cut.text.size() <= cut.max_size)
        return out << cut.text;
    return out << cut.text.substr(0, utf8_cut(cut.text, cut.max_size)) << "... (" << cut.text.size() << " bytes)";
}

std::string log_cut_t::str() const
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
