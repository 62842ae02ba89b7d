// The charset a browser reads an HTML part in. Browsers take the labels
// of the WHATWG Encoding Standard, not the IANA names: "iso-10646-ucs-2",
// "unicode" and "unicodefeff" are UTF-16LE, "latin1" and "us-ascii" are
// windows-1252, "gb2312" is GBK, "iso-2022-kr" reads as one replacement
// character. A byte-order mark at the start of the body overrides the
// declared charset (and is no part of the text).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qd::mime {

// The encoding a label names, by the name the converter knows it by
// ("UTF-16LE", "windows-1252"); none for a label the table lacks.
// Surrounding ASCII white space and case do not matter.
std::optional<std::string> whatwg_encoding(std::string_view label);

// The WHATWG names of the two encodings the converter cannot read as
// such: the whole body as one U+FFFD, and ASCII with the other bytes
// mapped to private-use characters.
inline constexpr std::string_view replacement_encoding = "replacement";
inline constexpr std::string_view user_defined_encoding = "x-user-defined";

struct html_encoding_t {
    // The encoding's converter name, or the declared charset itself when
    // the table does not know it (empty when none was declared).
    std::string charset;
    // Bytes of a byte-order mark at the start, to be skipped.
    std::size_t bom_size = 0;
};

// The encoding of an HTML body declared as `declared`: a UTF-8, UTF-16LE
// or UTF-16BE byte-order mark first, then the label.
html_encoding_t html_encoding(std::string_view body, std::string_view declared);

// The text of an HTML body in UTF-8 as a browser reads it: decoded in
// `html_encoding` (bytes that do not convert skipped; a charset the
// converter does not know, or none, reads the bytes as they are).
std::string html_reader_text(std::string_view body, std::string_view declared);

} // namespace qd::mime
