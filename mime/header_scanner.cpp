/*
 * Splits a message in one pass with a small state machine that sees one byte at a time and looks
 * ahead only at line ends and continuation lines. Any byte that does not fit the current state
 * ends the scan with false. The outputs are written only when the empty line is reached, which is
 * why a failure leaves them as they were.
 */
#include "mime/header_scanner.h"

namespace qd::mime {

namespace {

bool name_byte(unsigned char c) { return c >= 0x21 && c <= 0x7e && c != ':'; }

// A tab is no value byte: it may begin a continuation line but fails anywhere else in a value.
bool value_byte(unsigned char c) { return c >= 0x20 && c <= 0x7e; }

} // namespace

bool header_scanner_t::split_headers(const std::string& text, std::string* header, std::string* body)
{
    buffer_ = &text;
    split_state_ = line_start;
    // Set after a field such as "A:" with nothing behind the colon. Such a field takes no
    // continuation, so a blank at the start of the next line is tested as a name byte and fails.
    bool after_empty_value = false;
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char c = text[i];
        switch (split_state_) {
        case line_start:
        case after_value:
            if (c == '\r') {
                // The empty line may also be the very first one, which gives an empty header and
                // succeeds.
                if (i + 1 < n && text[i + 1] == '\n') {
                    if (header)
                        header->assign(text, 0, i);
                    if (body)
                        body->assign(text, i + 2, std::string::npos);
                    return true;
                }
                return false;
            }
            if (split_state_ == after_value && (c == ' ' || c == '\t') && !after_empty_value) {
                // continuation line: must carry a visible or blank value byte
                if (i + 1 >= n || !value_byte(text[i + 1]))
                    return false;
                // a continuation of blanks only fails
                std::size_t j = i + 1;
                while (j < n && (text[j] == ' ' || text[j] == '\t'))
                    ++j;
                if (j >= n || text[j] == '\r')
                    return false;
                split_state_ = value;
                break;
            }
            if (!name_byte(c))
                return false;
            split_state_ = name;
            break;
        case name:
            if (c == ':')
                split_state_ = after_colon;
            else if (!name_byte(c))
                return false;
            break;
        case after_colon:
            if (c == '\r') {
                if (i + 1 >= n || text[i + 1] != '\n')
                    return false;
                // Steps over the LF so that the next byte read is the first of the new line.
                ++i;
                after_empty_value = true;
                split_state_ = after_value;
                break;
            }
            if (!value_byte(c))
                return false;
            split_state_ = value;
            break;
        case value:
            if (c == '\r') {
                if (i + 1 >= n || text[i + 1] != '\n')
                    return false;
                ++i;
                after_empty_value = false;
                split_state_ = after_value;
                break;
            }
            if (!value_byte(c))
                return false;
            break;
        }
    }
    // The text ended before an empty line, so even well-formed fields such as "A: b" with their CR
    // LF are refused.
    return false;
}

} // namespace qd::mime
