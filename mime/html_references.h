// HTML character references decoded as a browser decodes them in an
// attribute value, so that the URLs of an HTML part are searched in what
// the reader's link points to: "&#104;ttp&#58;&#x2F;&sol;" is "http://".
//
// Numeric references (decimal "&#N", hexadecimal "&#xN", the ";" optional)
// become UTF-8; zero, surrogates and values past U+10FFFF give U+FFFD, and
// 0x80 to 0x9F the windows-1252 characters, as browsers do. Named
// references are those of ASCII punctuation, white space and Latin-1
// (U+00A0 to U+00FF), with their ";"; the legacy names (Latin-1, amp, lt,
// gt, quot, COPY, REG and their capitals) also without it, unless a letter,
// digit or "=" follows. Any other "&" stays as written. One pass, linear in
// the text; the result is never longer than the input.
#pragma once

#include <string>
#include <string_view>

namespace qd::utils {

std::string decode_html_references(std::string_view text);

} // namespace qd::utils
