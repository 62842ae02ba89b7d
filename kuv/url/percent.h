// Percent coding of URL components. Decoding turns "%XX" into its byte and
// '+' into a space; a malformed escape anywhere gives the input unchanged.
// Encoding keeps ASCII letters, digits and "-._*+" (and one extra character
// when given; -1 for none, compared as a signed byte) and writes every other
// byte as '%' and two upper-case hexadecimal digits.
#pragma once

#include <string>

#include "kuv/url/text_view.h"

namespace kuv {

bool is_ascii_alnum(unsigned char c);

bool has_percent(const text_view_t& text);
std::string url_decode(const text_view_t& text);
std::string url_encode(const text_view_t& text, int extra = -1);

inline bool has_percent(const std::string& text) { return has_percent(text_view_t(text)); }
inline std::string url_decode(const std::string& text) { return url_decode(text_view_t(text)); }
inline std::string url_encode(const std::string& text, int extra = -1) { return url_encode(text_view_t(text), extra); }

} // namespace kuv
