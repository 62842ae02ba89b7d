// Strings file push parser; see strings_parser.h.
#include "repack/strings_parser.h"

#include "mime/codec.h"

namespace qd::utils {

namespace {

// Reads quoted key and value pairs, written "key" = "value"; with comments allowed between tokens,
// from text that arrives in pieces of any size. `feed` hands each byte to `step`, a state machine
// whose whole position lives in members, so a piece may end inside a string, an escape or a
// comment. Both strings gather in `buffer_`, move to `key_` or `value_` at the closing quote, and
// reach the callback at the semicolon. After the last piece the caller asks `complete` whether the
// text ended between pairs.
bool is_space(char c) { return c == ' ' || (c >= 9 && c <= 13); }

} // namespace

strings_parser_exception_t::strings_parser_exception_t(const std::string& message, int line, int column)
    : line_(line), column_(column)
{
    if (line >= 0) {
        text_ = "line " + std::to_string(line);
        if (column >= 0)
            text_ += ", column " + std::to_string(column);
        text_ += ": ";
    }
    text_ += message;
}

strings_parser_t::strings_parser_t() { buffer_.reserve(512); }

// False after an unfinished pair and also inside a comment, so a line comment counts as ended only
// once its newline has been fed.
bool strings_parser_t::complete() const { return state_ == s_between; }

void strings_parser_t::feed(const char* begin, const char* end, const callback_t& callback)
{
    // An error is final: later calls throw again with the position of the first bad byte, even for
    // an empty piece.
    if (state_ == s_error)
        throw strings_parser_exception_t("Syntax error", error_line_, error_column_);
    for (const char* p = begin; p != end; ++p) {
        if (!step(*p, callback)) {
            error_line_ = line_;
            error_column_ = column_;
            state_ = s_error;
            throw strings_parser_exception_t("Syntax error", line_, column_);
        }
        // The position moves on after the step, so an error names the byte that was refused.
        // Columns count bytes, not characters.
        if (*p == '\n') {
            ++line_;
            column_ = 1;
        } else {
            ++column_;
        }
    }
}

// Appends the unit as one to three bytes of UTF-8: 00E9 is below 0x800 and becomes C3 A9.
void strings_parser_t::append_code_unit()
{
    const unsigned v = code_unit_;
    if (v < 0x80) {
        buffer_ += static_cast<char>(v);
    } else if (v < 0x800) {
        buffer_ += static_cast<char>(0xC0 | (v >> 6));
        buffer_ += static_cast<char>(0x80 | (v & 0x3F));
    } else {
        buffer_ += static_cast<char>(0xE0 | (v >> 12));
        buffer_ += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
        buffer_ += static_cast<char>(0x80 | (v & 0x3F));
    }
    code_unit_ = 0;
}

bool strings_parser_t::escape(char c, state_t text_state)
{
    switch (c) {
    case '\\':
        buffer_ += '\\';
        break;
    case '"':
        buffer_ += '"';
        break;
    case 'n':
        buffer_ += '\n';
        break;
    case 'r':
        buffer_ += '\r';
        break;
    case 'U':
        // Four digits follow, perhaps in a later piece, so the string to return to is kept in
        // `hex_text_`. Returning here keeps `state_` from being overwritten below.
        hex_text_ = text_state;
        hex_digits_ = 4;
        code_unit_ = 0;
        state_ = s_hex;
        return true;
    default:
        return false;
    }
    state_ = text_state;
    return true;
}

bool strings_parser_t::step(char c, const callback_t& callback)
{
    switch (state_) {
    // Places where separators and comments may stand.
    case s_between:
    case s_after_key:
    case s_before_value:
    case s_after_value:
        if (is_space(c))
            return true;
        if (c == '/') {
            // Remembers which gap the comment interrupts, since the same comment states serve all
            // four.
            resume_ = static_cast<state_t>(state_);
            state_ = s_slash;
            return true;
        }
        if (state_ == s_between) {
            if (c != '"')
                return false;
            state_ = s_key;
            return true;
        }
        if (state_ == s_after_key) {
            if (c != '=')
                return false;
            state_ = s_before_value;
            return true;
        }
        if (state_ == s_before_value) {
            if (c != '"')
                return false;
            state_ = s_value;
            return true;
        }
        if (c != ';')
            return false;
        // Pairs are delivered as they are read, so those before a syntax error have already
        // reached the callback.
        state_ = s_between;
        callback(std::move(key_), std::move(value_));
        key_.clear();
        value_.clear();
        return true;
    case s_key:
    case s_value:
        if (c == '\\') {
            state_ = state_ == s_key ? s_key_escape : s_value_escape;
            return true;
        }
        if (c == '"') {
            if (state_ == s_key) {
                key_ = std::move(buffer_);
                state_ = s_after_key;
            } else {
                value_ = std::move(buffer_);
                state_ = s_after_value;
            }
            // A moved-from string has unspecified content, so it is cleared before the next string
            // is gathered.
            buffer_.clear();
            return true;
        }
        buffer_ += c;
        return true;
    case s_key_escape:
        return escape(c, s_key);
    case s_value_escape:
        return escape(c, s_value);
    case s_hex: {
        const int v = mime::codec::hex_digit_value(c);
        if (v < 0)
            return false;
        code_unit_ = static_cast<std::uint16_t>((code_unit_ << 4) | v);
        if (--hex_digits_ == 0) {
            append_code_unit();
            state_ = hex_text_;
        }
        return true;
    }
    case s_slash:
        if (c == '*')
            state_ = s_block;
        else if (c == '/')
            state_ = s_line;
        else
            return false;
        return true;
    case s_block:
        if (c == '*')
            state_ = s_block_star;
        return true;
    case s_block_star:
        if (c == '/')
            state_ = resume_;
        else if (c != '*')
            state_ = s_block;
        return true;
    case s_line:
        if (c == '\n')
            state_ = resume_;
        return true;
    default:
        return false;
    }
}

} // namespace qd::utils
