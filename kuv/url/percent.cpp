#include "kuv/url/percent.h"

#include "mime/codec.h"

namespace kuv {

namespace {

const char escape_alphabet[] = "0123456789ABCDEF";

} // namespace

bool is_ascii_alnum(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool has_percent(const text_view_t& text) { return text.find('%') != text_view_t::npos; }

std::string url_decode(const text_view_t& text)
{
    std::string out;
    out.reserve(text.size());
    enum { plain, first_digit, second_digit, malformed } state = plain;
    int high = 0;
    for (const char* p = text.begin(); p != text.end() && state != malformed; ++p) {
        const char c = *p;
        switch (state) {
        case plain:
            if (c == '%')
                state = first_digit;
            else
                out += c == '+' ? ' ' : c;
            break;
        case first_digit:
            high = qd::mime::codec::hex_digit_value(c);
            state = high < 0 ? malformed : second_digit;
            break;
        case second_digit: {
            const int low = qd::mime::codec::hex_digit_value(c);
            if (low < 0) {
                state = malformed;
            } else {
                out += char(high * 16 + low);
                state = plain;
            }
            break;
        }
        case malformed:
            break;
        }
    }
    return state == plain ? out : text.to_string();
}

std::string url_encode(const text_view_t& text, int extra)
{
    std::string out;
    out.reserve(text.size());
    for (const char* p = text.begin(); p != text.end(); ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '*' || c == '+' ||
            static_cast<signed char>(c) == extra) {
            out += char(c);
        } else {
            out += '%';
            out += escape_alphabet[c >> 4];
            out += escape_alphabet[c & 15];
        }
    }
    return out;
}

} // namespace kuv
