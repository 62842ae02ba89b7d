// String codecs of the Content-Transfer-Encodings the model reads and
// writes. Decoders never reject input.
#pragma once
#include <string>
#include <string_view>

namespace qd::mime::codec {

// The value of one hexadecimal digit (either case), or -1 for any other
// byte; the one hex digit decoder of the project.
int hex_digit_value(unsigned char c);

// A character of the Base64 alphabet (the ones the decoder counts).
inline bool is_base64_char(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

struct base64_t {
    // Base64 line length: a CR LF follows every this many output characters.
    static constexpr std::size_t line_length = 76;
    // RFC 2045 Base64, "=" padding, CR LF after every 76th character.
    static std::string encode(const std::string& in);
    // The same appended to `out`, with `line_end` after every 76th
    // character (for a text whose line ends are bare LF).
    static void encode(std::string_view in, std::string& out, std::string_view line_end = "\r\n");
    // Skips characters outside the alphabet; tolerates missing padding.
    static std::string decode(const std::string& in);
};

struct qp_t {
    static constexpr std::size_t line_length = 76;
    // Text-mode Quoted-Printable; line ends and soft breaks are a single LF.
    static std::string encode(const std::string& in);
    static std::string decode(const std::string& in);
};

} // namespace qd::mime::codec
