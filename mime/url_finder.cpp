#include "mime/url_finder.h"

#include "mime/charset_conversion.h"
#include "mime/codec.h"
#include "mime/encoding_labels.h"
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
    // The host as a browser reads it when that is longer than `host`.
    std::string browser_host;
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
        const std::size_t after_scheme = j;
        // Browsers take "\\" for "/" in http and https URLs, and read the
        // href against the page's https: base: "http:" followed by any
        // number of slashes (none too) names a host; "https:" names one
        // only with two or more, with fewer it is a path on the page's own.
        std::size_t slashes = 0;
        while (j < n_ && is_slash(p_[j])) {
            ++j;
            ++slashes;
        }
        if (secure && slashes < 2)
            return bad();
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
        std::optional<std::string> host = hosts_.canonical(without_trailing_dots(h, j));
        if (!host)
            return bad();
        u.host = std::move(*host);
        // the host a browser reads on past ASCII a DNS name cannot hold
        if (const std::size_t b = url_browser_host_end(p_, h, n_); b > j)
            if (std::optional<std::string> longer = hosts_.canonical(without_trailing_dots(h, b));
                longer && *longer != u.host)
                u.browser_host = std::move(*longer);
        // an uncommon form: its host is reported, and the text after its
        // colon searched on (a reader's linkifier may read a URL there)
        if (slashes != 2) {
            u.end = after_scheme;
            return u;
        }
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

    std::string_view without_trailing_dots(std::size_t from, std::size_t to) const
    {
        while (to > from && p_[to - 1] == '.')
            --to;
        return std::string_view(p_ + from, to - from);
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
        if (!u->browser_host.empty())
            fn(u->scheme, u->browser_host, u->port, u->path, u->query);
        i = u->end > i ? u->end : i + 1;
    }
}

namespace {

bool is_url_stripped(char c) { return c == '\t' || c == '\n' || c == '\r'; }

bool is_html_blank(char c) { return c == ' ' || c == '\f' || is_url_stripped(c); }

// Where an attribute value that starts at v ends: at its closing quote,
// or, unquoted, at a blank or ">"; `from` is its first character.
std::size_t attribute_value_end(const std::string& html, std::size_t v, std::size_t& from)
{
    if (html[v] == '"' || html[v] == '\'') {
        from = v + 1;
        const std::size_t close = html.find(html[v], from);
        return close == std::string::npos ? html.size() : close;
    }
    from = v;
    std::size_t end = v;
    while (end < html.size() && !is_html_blank(html[end]) && html[end] != '>')
        ++end;
    return end;
}

// Where the authority of an http or https href starts (after its scheme
// and slashes, or the slashes of a protocol-relative one); npos for any
// other href.
std::size_t authority_start(const std::string& href)
{
    std::size_t at = 0;
    if (boost::istarts_with(href, "http:"))
        at = 5;
    else if (boost::istarts_with(href, "https:"))
        at = 6;
    else if (!(href.size() >= 2 && is_slash(href[0]) && is_slash(href[1])))
        return std::string::npos;
    while (at < href.size() && is_slash(href[at]))
        ++at;
    return at;
}

// An attribute value as the URL parser of a browser reads it: its
// references decoded, leading and trailing controls and blanks dropped,
// tabs and line breaks removed, a reference without a scheme that starts
// with two slashes taken against the page's https: base, and user
// information (which may hold anything, blanks too, up to the last "@" of
// the authority) dropped. Empty when that reads no differently from the
// decoded text.
std::string href_of(std::string_view raw)
{
    const std::string value = decode_html_references(raw);
    std::size_t first = 0;
    std::size_t last = value.size();
    while (first < last && static_cast<unsigned char>(value[first]) <= 0x20)
        ++first;
    while (last > first && static_cast<unsigned char>(value[last - 1]) <= 0x20)
        --last;
    std::string href;
    std::copy_if(value.begin() + first, value.begin() + last, std::back_inserter(href),
                 [](char c) { return !is_url_stripped(c); });
    bool changed = href.size() != last - first;
    const std::size_t start = authority_start(href);
    if (start == std::string::npos)
        return changed ? href : std::string();
    const std::size_t end = std::min(href.find_first_of("/\\?#", start), href.size());
    if (const std::size_t user = href.rfind('@', end == 0 ? 0 : end - 1);
        user != std::string::npos && user >= start && user < end) {
        href.erase(start, user + 1 - start);
        changed = true;
    }
    if (is_slash(href[0]))
        return "https:" + href;
    return changed ? href : std::string();
}

// The attribute values of an HTML text that a browser's URL parser reads
// differently from the text (see href_of), each after a blank:
// href="http://list<LF>ed.test/", href=http://list&#9;ed.test/ and
// href="//listed.test/" lead to listed.test.
std::string joined_attribute_values(const std::string& html)
{
    std::string joined;
    for (std::size_t i = html.find('='); i != std::string::npos; i = html.find('=', i + 1)) {
        std::size_t v = i + 1;
        while (v < html.size() && is_html_blank(html[v]))
            ++v;
        if (v >= html.size())
            break;
        std::size_t from = v;
        const std::size_t end = attribute_value_end(html, v, from);
        const std::string href = href_of(std::string_view(html).substr(from, end - from));
        if (!href.empty()) {
            joined += ' ';
            joined += href;
        }
        // an unquoted value holds no "=" of another attribute ...
        i = end > i ? end - 1 : i;
        if (end >= html.size())
            break;
    }
    return joined;
}

// An entity's first charset parameter, lower-cased; empty without one.
std::string charset_of(const mime::entity_t& entity)
{
    const std::optional<std::string>& charset = entity.content_type().charset;
    return charset ? boost::to_lower_copy(*charset) : std::string();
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

bool is_html_type(const mime::entity_t& entity)
{
    const mime::content_type_t& content_type = entity.content_type();
    if (!content_type.present)
        return false;
    const std::string& type = content_type.type;
    const std::string& subtype = content_type.subtype;
    if (type == "text")
        return subtype == "html" || subtype == "x-amp-html" || subtype == "xhtml" || subtype == "xhtml+xml";
    return type == "application" && (subtype == "xhtml+xml" || subtype == "xhtml");
}

bool is_text_type(const mime::entity_t& entity)
{
    const mime::content_type_t& content_type = entity.content_type();
    return !content_type.present || content_type.type == "text" ||
           (content_type.type == "message" && content_type.subtype == "delivery-status");
}

void find_urls_in_entity(const url_fn& fn, const mime::entity_t& entity)
{
    if (is_html_type(entity)) {
        find_urls_in_body(fn, mime::html_reader_text(entity.body(), charset_of(entity)), true);
        return;
    }
    if (!is_text_type(entity))
        return;
    find_urls_in_body(fn, reader_text(entity.body(), charset_of(entity)), false);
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
