/*
 * Converts host names between "xn--" labels and UTF-8. Both directions share one loop that cuts
 * the host at its dots and passes each label to a converter. The converter first tests whether the
 * label needs work, so other labels are copied unchanged. Labels too long for the fixed buffers
 * are refused before conversion.
 */
#include "kuv/url/idn.h"

#include <boost/locale/encoding_utf.hpp>

#include "kuv/url/percent.h"
#include "kuv/url/punycode.h"

namespace kuv {

const std::string ace_prefix = "xn--";

bool has_ace_label(const text_view_t& text)
{
    if (text.find(ace_prefix) == 0)
        return true;
    return text.find("." + ace_prefix) != text_view_t::npos;
}

bool needs_ace_encoding(const text_view_t& text)
{
    for (const char* p = text.begin(); p != text.end(); ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (!is_ascii_alnum(c) && c != '-' && c != '.')
            return true;
    }
    return false;
}

std::string decode_ace_label(const text_view_t& label)
{
    // The prefix test also keeps the subtraction below from wrapping. It accepts ".xn--" further
    // on too, so callers must pass a single label.
    if (!has_ace_label(label) || label.size() > ace_max_label)
        return {};
    const uint32_t prefix = uint32_t(ace_prefix.size());
    uint32_t points[ace_max_code_points];
    uint32_t count = ace_max_code_points;
    if (punycode_decode(label.size() - prefix, label.begin() + prefix, &count, points, nullptr) != punycode_success)
        return {};
    return boost::locale::conv::utf_to_utf<char>(points, points + count, boost::locale::conv::skip);
}

std::string encode_ace_label(const text_view_t& label)
{
    if (label.size() > ace_max_utf8_label)
        return {};
    const std::u32string wide =
        boost::locale::conv::utf_to_utf<char32_t>(label.begin(), label.end(), boost::locale::conv::skip);
    // Large enough, as 63 bytes of UTF-8 hold at most 63 code points.
    uint32_t points[ace_max_utf8_label];
    for (size_t i = 0; i < wide.size(); ++i)
        points[i] = uint32_t(wide[i]);
    char out[ace_max_output];
    uint32_t count = ace_max_output;
    if (punycode_encode(uint32_t(wide.size()), points, nullptr, &count, out) != punycode_success)
        return {};
    return ace_prefix + std::string(out, count);
}

namespace {

template <typename Convert>
std::string convert_host(const text_view_t& host, Convert convert)
{
    std::string out;
    out.reserve(host.size());
    uint32_t start = 0;
    while (true) {
        const uint32_t dot = host.substr(start, host.size()).find('.');
        const uint32_t len = dot == text_view_t::npos ? host.size() - start : dot;
        // Works for an empty first label too: for ".a" the second label starts at 1, so the dot is
        // kept.
        if (start != 0)
            out += '.';
        out += convert(host.substr(start, len));
        if (dot == text_view_t::npos)
            break;
        start += len + 1;
    }
    return out;
}

} // namespace

std::string host_to_unicode(const text_view_t& host)
{
    return convert_host(host, [](const text_view_t& label) {
        return has_ace_label(label) ? decode_ace_label(label) : label.to_string();
    });
}

std::string host_to_ascii(const text_view_t& host)
{
    return convert_host(host, [](const text_view_t& label) {
        return needs_ace_encoding(label) ? encode_ace_label(label) : label.to_string();
    });
}

} // namespace kuv
