// Bulk conversion of a text body from its charset to UTF-8, for the text
// conditions and the URL finder. Bytes that do not convert are skipped (one at a time, the
// conversion going on after them). Single-byte charsets go through a
// 256-entry table made once per charset; other charsets the system
// converter knows go through one converter pass over the whole body. A
// charset the system converter does not know goes to the fallback
// converter, which may know it or throws its error for it.
// Work and memory are linear in the body.
#pragma once

#include <string>
#include <string_view>

namespace qd::mime {

struct converted_text_t {
    std::string text;
    // Known to be valid UTF-8 (the table's output); otherwise the caller
    // checks it where it needs it.
    bool valid_utf8 = false;
};

converted_text_t convert_to_utf8(std::string_view body, const std::string& charset);

} // namespace qd::mime
