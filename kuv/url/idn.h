// Host names between the ASCII-compatible form of internationalised labels
// ("xn--" and Punycode) and UTF-8, one label at a time; only the ASCII '.'
// separates labels, and a host keeps its number of labels: a label that
// fails to convert becomes empty. No IDNA mapping or normalisation is
// applied. Nothing here fails except memory exhaustion.
//
// The lookup keys of the category databases are computed over this
// decoding, so it stays the plain RFC 3492 transform (punycode.h) rather
// than libidn2's, which the MIME layer uses for IDNA: libidn2 refuses a
// label of basic code points and a final delimiter ("xn--abc-" decodes to
// "abc" here), refuses a decoding that holds a surrogate (dropped here),
// reads bytes such as '_' after the delimiter as digits (refused here), and
// its encoder applies the IDNA2008 mapping and checks (lower case, no
// "xn--" for ASCII labels, disallowed code points refused) where this one
// keeps every label's letters and encodes what it is given.
#pragma once

#include <string>

#include "kuv/url/text_view.h"

namespace kuv {

extern const std::string ace_prefix; // "xn--"

constexpr uint32_t ace_max_label = 260;      // prefix plus 256 Punycode bytes
constexpr uint32_t ace_max_code_points = 63; // decoded label
constexpr uint32_t ace_max_utf8_label = 63;  // label to encode, in bytes
constexpr uint32_t ace_max_output = 256;     // Punycode of one label

// True when the text begins with "xn--" or holds ".xn--" (case-sensitive).
bool has_ace_label(const text_view_t& text);
// True when the text holds a byte other than an ASCII letter or digit, '-' or '.'.
bool needs_ace_encoding(const text_view_t& text);
std::string decode_ace_label(const text_view_t& label);
std::string encode_ace_label(const text_view_t& label);
std::string host_to_unicode(const text_view_t& host);
std::string host_to_ascii(const text_view_t& host);

inline bool has_ace_label(const std::string& t) { return has_ace_label(text_view_t(t)); }
inline bool needs_ace_encoding(const std::string& t) { return needs_ace_encoding(text_view_t(t)); }
inline std::string decode_ace_label(const std::string& t) { return decode_ace_label(text_view_t(t)); }
inline std::string encode_ace_label(const std::string& t) { return encode_ace_label(text_view_t(t)); }
inline std::string host_to_unicode(const std::string& t) { return host_to_unicode(text_view_t(t)); }
inline std::string host_to_ascii(const std::string& t) { return host_to_ascii(text_view_t(t)); }

} // namespace kuv
