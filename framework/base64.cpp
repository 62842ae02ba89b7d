/*
 * Cuts each three input bytes, joined into a 24-bit number, into four 6-bit indexes of the
 * alphabet, and pads a rest of one or two bytes with "=". Padding goes through the same column
 * counter as the other characters.
 */
#include "framework/base64.h"

namespace qd {

namespace {

const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

} // namespace

void base64_encode(std::string_view in, std::string& out, std::size_t line_length, std::string_view line_end)
{
    const std::size_t text_size = (in.size() + 2) / 3 * 4;
    out.reserve(out.size() + text_size + (line_length ? text_size / line_length * line_end.size() : 0));
    std::size_t col = 0;
    auto put = [&](char c) {
        out += c;
        // The column is at least 1 after the increment, so a line length of 0 never matches.
        if (++col == line_length) {
            out += line_end;
            col = 0;
        }
    };
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        // Without the casts, bytes from 0x80 up could be sign-extended where char is signed and
        // spoil the higher bits.
        unsigned n = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
        put(alphabet[n >> 18 & 63]);
        put(alphabet[n >> 12 & 63]);
        put(alphabet[n >> 6 & 63]);
        put(alphabet[n & 63]);
    }
    if (i + 1 == in.size()) {
        unsigned n = (unsigned char)in[i] << 16;
        put(alphabet[n >> 18 & 63]);
        put(alphabet[n >> 12 & 63]);
        put('=');
        put('=');
    } else if (i + 2 == in.size()) {
        unsigned n = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
        put(alphabet[n >> 18 & 63]);
        put(alphabet[n >> 12 & 63]);
        put(alphabet[n >> 6 & 63]);
        put('=');
    }
}

} // namespace qd
