/*
 * Builds reply text by appending to strings: a status line, numbers, message lines, and a content
 * length followed by the blank line and body. Header lines must be appended before either content
 * function runs, since both close the head.
 */
#include "frontends/request_head/reply_text.h"

#include "framework/utf8_cut.h"

#include <charconv>
#include <cstdio>

namespace qd::request_head {
namespace {

constexpr std::string_view crlf = "\r\n";

} // namespace

std::string status_line(std::string_view status_prefix, int code, std::string_view text)
{
    char number[16];
    std::snprintf(number, sizeof number, "%d", code);
    std::string out(status_prefix);
    out += number;
    out += ' ';
    out += text;
    out += crlf;
    return out;
}

bool append_fixed(std::string& out, float value, int precision)
{
    // The largest float in fixed notation has 39 digits before the point.
    char buffer[80];
    // to_chars writes no terminating NUL, so the append relies on result.ptr for the end.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, precision);
    if (result.ec != std::errc{})
        return false;
    out.append(buffer, result.ptr);
    return true;
}

void append_line_text(std::string& out, std::string_view text, std::size_t max_size)
{
    // Each replaced byte becomes one space, so the size cut here is also the size appended.
    const std::size_t size = utf8_cut(text, max_size);
    for (const char c : text.substr(0, size))
        out += (c == '\r' || c == '\n' || c == '\0') ? ' ' : c;
}

void append_message_line(std::string& out, std::string_view text, std::size_t max_size)
{
    if (text.empty())
        return;
    out += "Message: ";
    append_line_text(out, text, max_size);
    out += crlf;
}

void append_content(std::string& out, std::string_view first, std::string_view second)
{
    // The 32 bytes cover 20 of fixed text and up to 12 digits of length.
    out.reserve(out.size() + 32 + first.size() + second.size());
    out += "Content-length: ";
    out += std::to_string(first.size() + second.size());
    out += crlf;
    out += crlf;
    out += first;
    out += second;
}

std::string with_content_in_place(std::string head, std::string content)
{
    head += "Content-length: ";
    head += std::to_string(content.size());
    head += crlf;
    head += crlf;
    // By now head includes the length line. With 1000 bytes in a 1500-byte buffer, a 100-byte head
    // fits the 500 free and is inserted by shifting the content.
    if (content.capacity() - content.size() < head.size()) {
        // Growing `content` would double its buffer.
        head.reserve(head.size() + content.size());
        head += content;
        return head;
    }
    content.insert(0, head);
    return content;
}

float verdict_threshold(bool spam) { return spam ? 0.0f : 1.0f; }

float verdict_score(bool spam, std::optional<float> total_spam_score)
{
    // Tests presence, not value: a stored score of 0 is returned even for spam.
    return total_spam_score ? *total_spam_score : (spam ? 1.0f : 0.0f);
}

} // namespace qd::request_head
