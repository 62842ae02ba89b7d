#include "mime/url_finder.h"

#include "mime/charset_conversion.h"
#include "mime/codec.h"
#include "mime/html_references.h"
#include "mime/message.h"
#include "mime/url_host.h"
#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>

#include <algorithm>
#include <iterator>
#include <optional>

namespace qd::utils {

namespace {

bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

bool is_hex(unsigned char c) { return mime::codec::hex_digit_value(c) >= 0; }

// Path characters besides "%" escapes.
bool is_path_char(unsigned char c)
{
    if (is_alpha(c) || is_digit(c))
        return true;
    switch (c) {
    case '-':
    case '.':
    case '_':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
    case '/':
        return true;
    default:
        return false;
    }
}

bool is_slash(unsigned char c) { return c == '/' || c == '\\'; }

// Characters that may appear in user information before "@".
bool is_userinfo_char(unsigned char c) { return c == '%' || c >= 0x80 || (is_path_char(c) && c != '/' && c != '@'); }

struct url_t {
    std::string scheme, host, port, path, query;
    std::size_t end = 0; // first character after the URL
};

class scanner_t {
public:
    scanner_t(const char* data, std::size_t size) : p_(data), n_(size) {}

    // The length of the scheme ("http:" / "https:" up to the colon) at i.
    std::size_t scheme_at(std::size_t i, bool& secure) const
    {
        static const char http[] = "http";
        if (n_ - i < 5)
            return 0;
        for (std::size_t k = 0; k < 4; ++k)
            if ((p_[i + k] | 0x20) != http[k])
                return 0;
        std::size_t j = i + 4;
        secure = false;
        if (j < n_ && (p_[j] | 0x20) == 's') {
            secure = true;
            ++j;
        }
        if (j >= n_ || p_[j] != ':')
            return 0;
        return j + 1 - i;
    }

    // Parses the URL after "scheme:" at j; none when it is malformed, with
    // `fail` at the character where that showed.
    std::optional<url_t> parse(std::size_t j, bool secure, std::size_t& fail) const
    {
        std::optional<url_t> r = parse_at(j, secure);
        fail = fail_;
        return r;
    }

private:
    std::optional<url_t> parse_at(std::size_t& j, bool secure) const
    {
        fail_ = j;
        auto bad = [&]() -> std::optional<url_t> {
            fail_ = j;
            return std::nullopt;
        };
        url_t u;
        u.scheme = secure ? "https" : "http";
        // browsers take "\\" for "/" in http and https URLs
        if (j >= n_ || !is_slash(p_[j]))
            return bad(); // not a URL at all
        ++j;
        if (j >= n_ || !is_slash(p_[j]))
            return bad();
        ++j;
        // user information: skipped up to the last "@" of the authority
        for (;;) {
            std::size_t k = j;
            while (k < n_ && is_userinfo_char(p_[k]))
                ++k;
            if (k < n_ && p_[k] == '@')
                j = k + 1;
            else
                break;
        }
        // host: as written up to the first character no host holds; its
        // trailing dots (the end of a sentence, the root of an absolute
        // name) are no part of it
        const std::size_t h = j;
        j = url_host_end(p_, j, n_);
        std::size_t e = j;
        while (e > h && p_[e - 1] == '.')
            --e;
        std::optional<std::string> host = hosts_.canonical(std::string_view(p_ + h, e - h));
        if (!host)
            return bad();
        u.host = std::move(*host);
        // port
        if (j < n_ && p_[j] == ':') {
            std::size_t start = ++j;
            while (j < n_ && j - start < 5 && is_digit(p_[j]))
                ++j;
            // an empty port (RFC 3986 allows it) is the scheme's default
            u.port.assign(p_ + start, j - start);
            if (j < n_ && is_digit(p_[j])) {
                u.end = j; // a sixth digit ends the URL
                return u;
            }
        }
        // path and query
        if (j < n_ && p_[j] == '/') {
            std::size_t start = ++j;
            scan_chars(j, true);
            u.path.assign(p_ + start, j - start);
            if (j < n_ && p_[j] == '?') {
                start = ++j;
                scan_chars(j, false);
                u.query.assign(p_ + start, j - start);
            }
        }
        u.end = j;
        return u;
    }

    const char* p_;
    std::size_t n_;
    mutable std::size_t fail_ = 0;
    mutable url_hosts_t hosts_;

    // Moves j past path (or query) characters; a bad "%" escape ends them
    // (the URL ends there; its host still counts).
    void scan_chars(std::size_t& j, bool slash_ok) const
    {
        while (j < n_) {
            unsigned char c = p_[j];
            if (c == '%') {
                if (j + 2 >= n_ || !is_hex(p_[j + 1]) || !is_hex(p_[j + 2]))
                    break;
                j += 3;
            } else if (is_path_char(c) && (slash_ok || c != '/')) {
                ++j;
            } else {
                break;
            }
        }
    }
};

} // namespace

void find_urls(const url_fn& fn, const char* data, std::size_t size)
{
    scanner_t s(data, size);
    std::size_t i = 0;
    while (i < size) {
        bool secure = false;
        std::size_t len = s.scheme_at(i, secure);
        if (len == 0) {
            ++i;
            continue;
        }
        std::size_t fail = 0;
        std::optional<url_t> u = s.parse(i + len, secure, fail);
        if (!u) {
            // not a URL, or malformed: skipped; the search goes on where
            // that showed (so no text is scanned twice)
            i = fail > i ? fail : i + 1;
            continue;
        }
        if (!u->host.empty())
            fn(u->scheme, u->host, u->port, u->path, u->query);
        i = u->end > i ? u->end : i + 1;
    }
}

namespace {

bool is_url_stripped(char c) { return c == '\t' || c == '\n' || c == '\r'; }

// The quoted attribute values of an HTML text that hold tabs or line
// breaks (after their references are decoded), with those removed as the
// URL parser removes them: href="http://list<LF>ed.test/" leads to
// listed.test. Each value after a blank.
std::string joined_attribute_values(const std::string& html)
{
    std::string joined;
    for (std::size_t i = html.find('='); i != std::string::npos; i = html.find('=', i + 1)) {
        std::size_t v = i + 1;
        while (v < html.size() && (html[v] == ' ' || html[v] == '\f' || is_url_stripped(html[v])))
            ++v;
        if (v >= html.size() || (html[v] != '"' && html[v] != '\''))
            continue;
        const std::size_t close = html.find(html[v], v + 1);
        const std::size_t end = close == std::string::npos ? html.size() : close;
        const std::string value = decode_html_references(std::string_view(html).substr(v + 1, end - v - 1));
        if (std::find_if(value.begin(), value.end(), is_url_stripped) != value.end()) {
            joined += ' ';
            std::copy_if(value.begin(), value.end(), std::back_inserter(joined),
                         [](char c) { return !is_url_stripped(c); });
        }
        i = end;
        if (i == html.size())
            break;
    }
    return joined;
}

// An entity's first charset parameter, lower-cased; empty without one.
std::string charset_of(const mime::entity_t& entity)
{
    std::string charset;
    entity.for_each_content_type_param([&](const std::string& name, const std::string& value) {
        if (!boost::iequals(name, "charset"))
            return false;
        charset = boost::to_lower_copy(value);
        return true;
    });
    return charset;
}

bool is_plain_ascii(const std::string& text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return c > 0 && static_cast<unsigned char>(c) < 0x80; });
}

// The body as its reader reads it: converted from a charset other than
// UTF-8 (bytes that do not convert skipped); as it is when it is plain
// ASCII (what an ASCII-compatible charset reads alike), UTF-8 or in a
// charset the converter does not know.
std::string reader_text(std::string body, const std::string& charset)
{
    if (charset.empty() || charset == "utf-8" || charset == "utf8" || charset == "us-ascii" || is_plain_ascii(body))
        return body;
    try {
        return mime::convert_to_utf8(body, charset).text;
    } catch (const std::exception&) {
        return body;
    }
}

} // namespace

void find_urls_in_entity(const url_fn& fn, const mime::entity_t& entity)
{
    if (entity.has_content_type() && !boost::iequals(entity.type(), "text"))
        return;
    const bool html = entity.has_content_type() && boost::iequals(entity.subtype(), "html");
    find_urls_in_body(fn, reader_text(entity.body(), charset_of(entity)), html);
}

void find_urls_in_body(const url_fn& fn, const std::string& body, bool html)
{
    if (!html) {
        find_urls(fn, body.data(), body.size());
        return;
    }
    const std::string text = decode_html_references(body) + joined_attribute_values(body);
    find_urls(fn, text.data(), text.size());
}

} // namespace qd::utils
