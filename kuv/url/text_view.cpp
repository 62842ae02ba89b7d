/*
 * Searches and slices a string through a pointer, an offset and a length, without copying its
 * bytes. The find and rfind overloads reduce their needle to bytes and a count for find_in and
 * rfind_in, whose results count from the view's start.
 */
#include "kuv/url/text_view.h"

#include <cstring>
#include <string_view>

namespace kuv {

namespace {
const std::string& empty_string()
{
    static const std::string empty;
    return empty;
}
} // namespace

// Points at a shared empty string, so the other methods need no null test.
text_view_t::text_view_t() : text_(&empty_string()), offset_(0), length_(0) {}

// Strings of 4 GiB or more are viewed up to the largest length that the
// 32-bit fields hold.
text_view_t::text_view_t(const std::string& text)
    : text_(&text), offset_(0), length_(text.size() >= npos ? npos - 1 : uint32_t(text.size()))
{
}

uint32_t text_view_t::find_in(const char* needle, size_t n) const
{
    if (length_ == 0)
        return npos;
    // Occurrences must begin inside the view and may end anywhere in the string.
    const size_t rest = text_->size() - offset_;
    // A view of 3 bytes and a needle of 2 search 4 bytes, so a match at index 2 can finish. An
    // empty needle must not reach n - 1, which would wrap.
    const size_t span = size_t(length_) + (n ? n - 1 : 0);
    std::string_view hay(text_->data() + offset_, span < rest ? span : rest);
    size_t pos = hay.find(std::string_view(needle, n));
    return pos != std::string_view::npos && pos < length_ ? uint32_t(pos) : npos;
}

uint32_t text_view_t::rfind_in(const char* needle, size_t n) const
{
    if (length_ == 0)
        return npos;
    std::string_view hay(text_->data() + offset_, text_->size() - offset_);
    // The last permitted start; the length test above keeps it from wrapping.
    size_t pos = hay.rfind(std::string_view(needle, n), length_ - 1);
    return pos != std::string_view::npos ? uint32_t(pos) : npos;
}

uint32_t text_view_t::find(char c) const { return find_in(&c, 1); }
uint32_t text_view_t::find(const char* needle) const { return find_in(needle, std::strlen(needle)); }
uint32_t text_view_t::find(const std::string& needle) const { return find_in(needle.data(), needle.size()); }
uint32_t text_view_t::rfind(char c) const { return rfind_in(&c, 1); }
uint32_t text_view_t::rfind(const char* needle) const { return rfind_in(needle, std::strlen(needle)); }
uint32_t text_view_t::rfind(const std::string& needle) const { return rfind_in(needle.data(), needle.size()); }

text_view_t text_view_t::substr(uint32_t off, uint32_t n) const
{
    if (off >= length_)
        return text_view_t(text_, offset_, 0);
    // Comparing with the remainder avoids off + n, which could wrap for n = npos.
    if (n > length_ - off)
        n = length_ - off;
    return text_view_t(text_, offset_ + off, n);
}

} // namespace kuv
