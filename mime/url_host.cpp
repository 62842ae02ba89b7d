// URL hosts as browsers resolve them; see url_host.h.
#include "mime/url_host.h"

#include "framework/log.h"
#include "mime/codec.h"
#include "mime/errors.h"
#include "mime/url_finder.h"

#include <idn2.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace qd::utils {

namespace {

bool is_ascii_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// The ASCII a DNS name of a browser's lookup can hold.
bool is_host_ascii(unsigned char c)
{
    return is_ascii_letter(c) || is_ascii_digit(c) || c == '-' || c == '_' || c == '.';
}

// The ASCII a browser keeps in a host (all printable ASCII but the
// characters that end or cannot be in one): "x!y.listed.test" is a name
// under listed.test to a browser.
bool is_kept_host_ascii(unsigned char c)
{
    if (c <= 0x20 || c >= 0x7f)
        return false;
    static const std::string_view forbidden = "#%/:<>?@[\\]^|";
    return forbidden.find(static_cast<char>(c)) == std::string_view::npos;
}

std::optional<std::string> percent_decoded(std::string_view written)
{
    std::string out;
    out.reserve(written.size());
    for (std::size_t i = 0; i < written.size(); ++i) {
        if (written[i] != '%') {
            out += written[i];
            continue;
        }
        if (i + 2 >= written.size())
            return std::nullopt;
        const int high = mime::codec::hex_digit_value(static_cast<unsigned char>(written[i + 1]));
        const int low = mime::codec::hex_digit_value(static_cast<unsigned char>(written[i + 2]));
        if (high < 0 || low < 0)
            return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

// UTS #46 maps these full stops to ".", so they separate labels too.
std::string with_ascii_dots(std::string_view text)
{
    static const std::string_view dots[] = {"\xe3\x80\x82", "\xef\xbc\x8e", "\xef\xbd\xa1"};
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        bool dot = false;
        for (std::string_view d : dots)
            if (text.substr(i, d.size()) == d) {
                out += '.';
                i += d.size();
                dot = true;
                break;
            }
        if (!dot)
            out += text[i++];
    }
    return out;
}

std::optional<std::string> idna_to_ascii(const std::string& text, int flags, url_hosts_t& hosts)
{
    hosts.count_conversion();
    char* out = nullptr;
    const int status = idn2_to_ascii_8z(text.c_str(), &out, flags);
    // Too long once mapped (UTS #46 drops soft hyphens and other ignorable
    // characters first): no name a browser resolves, and no shorter name
    // to check in its place.
    const bool too_long =
        status == IDN2_TOO_BIG_LABEL || status == IDN2_TOO_BIG_DOMAIN || status == IDN2_PUNYCODE_BIG_OUTPUT;
    if (too_long && (flags & IDN2_NO_TR46) == 0)
        mime::throw_scan_limit_reached();
    if (status != IDN2_OK)
        return std::nullopt;
    std::unique_ptr<char, void (*)(void*)> held(out, idn2_free);
    return std::string(out);
}

// Browsers apply UTS #46 without its hyphen checks and take symbols that
// IDNA2008 refuses: the modes of libidn2 from the strictest on.
std::optional<std::string> browser_idna(const std::string& text, url_hosts_t& hosts)
{
    for (int flags : {IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT, IDN2_TRANSITIONAL | IDN2_NFC_INPUT, int(IDN2_NO_TR46)})
        if (auto ascii = idna_to_ascii(text, flags, hosts))
            return ascii;
    return std::nullopt;
}

std::vector<std::string> split_labels(const std::string& host)
{
    std::vector<std::string> labels;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = host.find('.', start);
        labels.push_back(host.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos)
            return labels;
        start = dot + 1;
    }
}

// Label by label from the right, when the whole name was refused: a label
// that stays refused drops with everything to its left.
std::optional<std::string> labelwise_idna(const std::vector<std::string>& labels, url_hosts_t& hosts)
{
    std::string out;
    for (auto label = labels.rbegin(); label != labels.rend(); ++label) {
        bool plain = true;
        for (unsigned char c : *label)
            plain = plain && c < 0x80;
        std::optional<std::string> converted = plain ? std::optional<std::string>(*label) : browser_idna(*label, hosts);
        if (!converted || converted->find('.') != std::string::npos)
            break;
        out = out.empty() ? std::move(*converted) : *converted + "." + out;
    }
    if (out.empty())
        return std::nullopt;
    return out;
}

// A name as it is looked up: at most 253 bytes, no label over 63.
bool fits_dns(const std::string& host)
{
    if (host.size() > max_host_length)
        return false;
    std::size_t label = 0;
    for (char c : host) {
        label = c == '.' ? 0 : label + 1;
        if (label > 63)
            return false;
    }
    return true;
}

// One part of an IPv4 address as browsers read it; none for a part that
// is not a number or exceeds 32 bits.
std::optional<std::uint64_t> ipv4_part(std::string_view part)
{
    unsigned base = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        base = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        base = 8;
        part.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (unsigned char c : part) {
        int digit = base == 16 ? mime::codec::hex_digit_value(c) : (is_ascii_digit(c) ? c - '0' : -1);
        if (digit < 0 || static_cast<unsigned>(digit) >= base)
            return std::nullopt;
        value = value * base + static_cast<unsigned>(digit);
        if (value > 0xffffffffu)
            return std::nullopt;
    }
    return value;
}

bool is_number_label(std::string_view label)
{
    if (label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X')) {
        for (unsigned char c : label.substr(2))
            if (mime::codec::hex_digit_value(c) < 0)
                return false;
        return true;
    }
    for (unsigned char c : label)
        if (!is_ascii_digit(c))
            return false;
    return !label.empty();
}

std::optional<std::string> ipv4_host(const std::vector<std::string>& labels)
{
    if (labels.size() > 4)
        return std::nullopt;
    std::uint64_t address = 0;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const std::optional<std::uint64_t> part = ipv4_part(labels[i]);
        if (!part)
            return std::nullopt;
        const bool last = i + 1 == labels.size();
        if (!last) {
            if (*part > 255)
                return std::nullopt;
            address |= *part << (8 * (3 - i));
        } else {
            if (*part >= (std::uint64_t(1) << (8 * (4 - i))))
                return std::nullopt;
            address |= *part;
        }
    }
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
           std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

bool is_written_host_ascii(unsigned char c) { return is_host_ascii(c) || c == '%'; }

bool is_host_code_point(UChar32 c)
{
    if (c == 0x3002 || c == 0xff61) // ideographic and halfwidth full stops
        return true;
    if (c >= 0xff01 && c <= 0xff5e) // fullwidth ASCII
        return is_written_host_ascii(static_cast<unsigned char>(c - 0xfee0));
    switch (u_charType(c)) {
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_CONTROL_CHAR:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_CONNECTOR_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
        return false;
    default:
        return true;
    }
}

} // namespace

namespace {

template <typename ascii_fn>
std::size_t host_end(const char* data, std::size_t at, std::size_t size, ascii_fn is_ascii_in_host)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    std::size_t i = at;
    while (i < size) {
        if (bytes[i] < 0x80) {
            if (!is_ascii_in_host(bytes[i]))
                break;
            ++i;
            continue;
        }
        std::size_t next = i;
        UChar32 c = 0;
        U8_NEXT(bytes, next, size, c);
        if (c < 0 || !is_host_code_point(c))
            break;
        i = next;
    }
    return i;
}

} // namespace

std::size_t url_host_end(const char* data, std::size_t at, std::size_t size)
{
    return host_end(data, at, size, is_written_host_ascii);
}

std::size_t url_browser_host_end(const char* data, std::size_t at, std::size_t size)
{
    std::size_t end = host_end(data, at, size, [](unsigned char c) { return c == '%' || is_kept_host_ascii(c); });
    // punctuation that closes the host in running text is no part of it
    while (end > at && static_cast<unsigned char>(data[end - 1]) < 0x80 &&
           (data[end - 1] == '.' || !is_written_host_ascii(static_cast<unsigned char>(data[end - 1]))))
        --end;
    return end;
}

std::optional<std::string> canonical_url_host(std::string_view written, url_hosts_t& hosts)
{
    if (written.empty())
        return std::nullopt;
    if (written.size() > max_written_host)
        mime::throw_scan_limit_reached();
    std::optional<std::string> host =
        written.find('%') == std::string_view::npos ? std::string(written) : percent_decoded(written);
    if (!host)
        return std::nullopt;
    bool ascii = true;
    for (unsigned char c : *host) {
        if (c >= 0x80)
            ascii = false;
        else if (!is_kept_host_ascii(c))
            return std::nullopt;
    }
    if (!ascii) {
        if (!is_valid_utf8(*host))
            return std::nullopt;
        const std::vector<std::string> unicode_labels = split_labels(with_ascii_dots(*host));
        std::optional<std::string> converted = browser_idna(*host, hosts);
        if (!converted)
            converted = labelwise_idna(unicode_labels, hosts);
        if (!converted)
            return std::nullopt;
        host = std::move(converted);
        for (unsigned char c : *host)
            if (!is_kept_host_ascii(c))
                return std::nullopt;
        // checked as mapped: what is still too long is no name, and the
        // text is not checked rather than the URL skipped
        if (!fits_dns(*host))
            mime::throw_scan_limit_reached();
    }
    for (char& c : *host)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    while (!host->empty() && host->back() == '.')
        host->pop_back();
    // no empty label: no leading dot, no two dots in a row
    if (host->empty() || host->front() == '.' || host->find("..") != std::string::npos)
        return std::nullopt;
    const std::size_t last_dot = host->rfind('.');
    const std::string_view last =
        last_dot == std::string::npos ? std::string_view(*host) : std::string_view(*host).substr(last_dot + 1);
    if (is_number_label(last))
        return ipv4_host(split_labels(*host));
    if (!is_ascii_letter(static_cast<unsigned char>(last[0])))
        return std::nullopt;
    return host;
}

std::optional<std::string> canonical_url_host(std::string_view written)
{
    url_hosts_t hosts;
    return canonical_url_host(written, hosts);
}

void url_hosts_t::count_conversion()
{
    if (++conversions_ <= max_idna_conversions)
        return;
    if (conversions_ == max_idna_conversions + 1)
        cf_log_t::log(cf_log_t::Warning, "URL finder: ", "more than ", max_idna_conversions,
                      " internationalised host names in one text");
    mime::throw_scan_limit_reached();
}

std::optional<std::string> url_hosts_t::canonical(std::string_view written)
{
    bool plain = true;
    for (unsigned char c : written)
        plain = plain && c < 0x80 && c != '%';
    if (plain || written.size() > max_written_host)
        return canonical_url_host(written, *this);
    const std::string key(written);
    if (auto found = converted_.find(key); found != converted_.end())
        return found->second;
    std::optional<std::string> host = canonical_url_host(written, *this);
    converted_.emplace(key, host);
    return host;
}

} // namespace qd::utils
