// Strict splitter of a raw message into its header block and body, for
// front ends that must refuse malformed headers: 7-bit field lines with
// CR LF line ends, continuation lines, and an empty line after them.
#pragma once
#include <string>

namespace qd::mime {

class header_scanner_t {
public:
    // True when `text` starts with a well-formed header block and an empty
    // line; then `header` (if not null) receives the field lines with their
    // CR LF and `body` (if not null) everything after the empty line.
    // On false neither is touched.
    bool split_headers(const std::string& text, std::string* header, std::string* body);

private:
    enum state_t { line_start, name, after_colon, value, value_cr, after_value };
    const std::string* buffer_ = nullptr;
    int split_state_ = line_start;
};

} // namespace qd::mime
