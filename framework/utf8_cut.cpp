/*
 * Moves a byte limit back to a UTF-8 character boundary: "aé" limited to 2 bytes gives 1, because
 * é takes two.
 */
#include "framework/utf8_cut.h"

namespace qd {

std::size_t utf8_cut(std::string_view text, std::size_t max_size) noexcept
{
    if (text.size() <= max_size)
        return text.size();
    std::size_t size = max_size;
    while (size > 0 && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80)
        --size;
    return size;
}

} // namespace qd
