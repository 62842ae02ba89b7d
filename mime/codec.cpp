#include "mime/codec.h"
#include "framework/base64.h"
#include <mimetic/rfc822/rfc2047.h>

namespace qd::mime::codec {

// Shared with the header-text layer.
int hex_digit_value(unsigned char c) { return mimetic::rfc2047::hexvalue(c); }

std::string base64_t::encode(const std::string& in)
{
    std::string out;
    encode(in, out);
    return out;
}

void base64_t::encode(std::string_view in, std::string& out, std::string_view line_end)
{
    base64_encode(in, out, line_length, line_end);
}

// The one Base64 decoder (shared with the header-text layer): every
// alphabet character counts, others (line ends, "=") are skipped.
std::string base64_t::decode(const std::string& in) { return mimetic::rfc2047::base64_decode(in); }

std::string qp_t::encode(const std::string& in)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out, line;
    auto flush_line = [&](bool hard) {
        // blanks before a line end are quoted
        if (hard && !line.empty() && (line.back() == ' ' || line.back() == '\t')) {
            unsigned char c = line.back();
            line.pop_back();
            std::string q = {'=', hex[c >> 4], hex[c & 15]};
            if (line.size() + q.size() > line_length) {
                out += line + "=\n";
                line.clear();
            }
            line += q;
        }
        out += line;
        line.clear();
        if (hard)
            out += '\n';
    };
    auto append = [&](const std::string& token) {
        if (line.size() + token.size() > line_length - 1) {
            out += line + "=\n";
            line.clear();
        }
        line += token;
    };
    for (std::size_t i = 0; i < in.size(); ++i) {
        unsigned char c = in[i];
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < in.size() && in[i + 1] == '\n')
                ++i;
            flush_line(true);
            continue;
        }
        bool line_start = line.empty();
        bool quote = c == '=' || c < 0x20 || c > 0x7e;
        if (c == '\t')
            quote = false;
        if (line_start && c == 'F' && in.compare(i, 5, "From ") == 0)
            quote = true;
        if (line_start && c == '.') {
            bool alone = i + 1 == in.size() || in[i + 1] == '\r' || in[i + 1] == '\n';
            if (alone)
                quote = true;
        }
        if (quote)
            append(std::string{'=', hex[c >> 4], hex[c & 15]});
        else
            append(std::string(1, char(c)));
    }
    if (!line.empty())
        flush_line(false);
    return out;
}

std::string qp_t::decode(const std::string& in)
{
    // Literal blanks at the end of an encoded line are transport padding
    // (RFC 2045 6.7 rule 3) and go; encoded ones ("=20") are text and stay:
    // `kept` is the length of the line up to its last decoded escape.
    std::string out, line;
    std::size_t kept = 0;
    auto end_line = [&](bool hard) {
        if (hard) {
            while (line.size() > kept && (line.back() == ' ' || line.back() == '\t'))
                line.pop_back();
        }
        out += line;
        line.clear();
        kept = 0;
    };
    std::size_t i = 0;
    while (i < in.size()) {
        char c = in[i];
        // line ends are LF and CR LF; a bare CR is no line end
        const bool crlf = c == '\r' && i + 1 < in.size() && in[i + 1] == '\n';
        if (c == '\n' || crlf) {
            std::size_t len = crlf ? 2 : 1;
            end_line(true);
            out.append(in, i, len);
            i += len;
            continue;
        }
        if (c == '=') {
            if (i + 2 < in.size() && hex_digit_value(in[i + 1]) >= 0 && hex_digit_value(in[i + 2]) >= 0) {
                line += char(hex_digit_value(in[i + 1]) * 16 + hex_digit_value(in[i + 2]));
                kept = line.size();
                i += 3;
                continue;
            }
            // soft line break: "=" (blanks allowed) before the line end
            std::size_t j = i + 1;
            while (j < in.size() && (in[j] == ' ' || in[j] == '\t'))
                ++j;
            if (j == in.size()) {
                end_line(false);
                i = j;
                continue;
            }
            const bool soft_crlf = in[j] == '\r' && j + 1 < in.size() && in[j + 1] == '\n';
            if (in[j] == '\n' || soft_crlf) {
                std::size_t len = soft_crlf ? 2 : 1;
                end_line(false);
                i = j + len;
                continue;
            }
        }
        line += c;
        ++i;
    }
    end_line(true);
    return out;
}

} // namespace qd::mime::codec
