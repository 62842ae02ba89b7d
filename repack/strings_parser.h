// Push parser of ".strings" translation files: entries "key" = "value";
// with white space, /* block */ and // line comments between the tokens.
// Bytes are fed in chunks of any size; the whole state survives between
// chunks, and every completed entry goes to the callback in file order.
// Text between quotes is taken as bytes (escapes \\ \" \n \r \UXXXX).
// A syntax error throws strings_parser_exception_t "Syntax error" with the
// line and column of the offending byte, and the parser stays failed. It
// keeps one key or value in memory at a time: memory is bounded by the
// longest text in the file.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>

namespace qd::utils {

class strings_parser_exception_t : public std::exception {
public:
    strings_parser_exception_t(const std::string& message, int line, int column);
    const char* what() const noexcept override { return text_.c_str(); }
    int line() const noexcept { return line_; }
    int column() const noexcept { return column_; }

private:
    std::string text_;
    int line_;
    int column_;
};

class strings_parser_t {
public:
    using callback_t = std::function<void(std::string&& key, std::string&& value)>;

    strings_parser_t();
    void feed(const char* begin, const char* end, const callback_t& callback);
    // True between entries and outside comments: a correct end of input.
    bool complete() const;
    int line() const noexcept { return line_; }
    int column() const noexcept { return column_; }

private:
    enum state_t : int {
        s_between,
        s_key,
        s_key_escape,
        s_after_key,    // before "="
        s_before_value, // after "="
        s_value,
        s_value_escape,
        s_after_value,
        s_hex,   // \U digits; next_after_hex_ says of key or value
        s_slash, // a slash read, outside quotes
        s_block, // inside /* */
        s_block_star,
        s_line, // inside //
        s_error,
    };

    // Returns false for a syntax error at the current byte.
    bool step(char c, const callback_t& callback);
    bool escape(char c, state_t text_state);
    void append_code_unit();

    int state_ = s_between;
    std::uint16_t code_unit_ = 0;
    std::string buffer_;
    std::string key_;
    std::string value_;
    int line_ = 1;
    int column_ = 1;
    // Where separators and comments return to, and how many \U digits
    // are still to come and for which text.
    state_t resume_ = s_between;
    state_t hex_text_ = s_key;
    int hex_digits_ = 0;
    int error_line_ = 0;
    int error_column_ = 0;
};

} // namespace qd::utils
