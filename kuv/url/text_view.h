// A view of part of a std::string that it does not own (the string must
// outlive the view and stay unchanged). Positions are relative to the view;
// npos is 0xFFFFFFFF. find and rfind report occurrences that begin inside
// the view; a needle may run on past the view's end, never past the string's.
#pragma once

#include <cstdint>
#include <string>

namespace kuv {

class text_view_t {
public:
    static constexpr uint32_t npos = 0xFFFFFFFFu;

    text_view_t();
    text_view_t(const std::string& text); // NOLINT: a whole string views implicitly

    uint32_t size() const { return length_; }
    bool empty() const { return length_ == 0; }
    // Bounds-tested against the whole string (std::out_of_range).
    char at(uint32_t i) const { return text_->at(size_t(offset_) + i); }

    uint32_t find(char c) const;
    uint32_t find(const char* needle) const;
    uint32_t find(const std::string& needle) const;
    uint32_t rfind(char c) const;
    uint32_t rfind(const char* needle) const;
    uint32_t rfind(const std::string& needle) const;

    // off at or beyond the length gives an empty view at the first byte; n is
    // cut to what remains.
    text_view_t substr(uint32_t off, uint32_t n) const;
    text_view_t left(uint32_t n) const { return substr(0, n); }
    // The last n bytes; the whole view when n is not less than its length.
    text_view_t right(uint32_t n) const { return n >= length_ ? *this : substr(length_ - n, n); }

    std::string to_string() const { return std::string(begin(), end()); }
    const char* begin() const { return text_->data() + offset_; }
    const char* end() const { return begin() + length_; }

private:
    text_view_t(const std::string* text, uint32_t offset, uint32_t length)
        : text_(text), offset_(offset), length_(length)
    {
    }
    uint32_t find_in(const char* needle, size_t n) const;
    uint32_t rfind_in(const char* needle, size_t n) const;

    const std::string* text_;
    uint32_t offset_;
    uint32_t length_;
};

} // namespace kuv
