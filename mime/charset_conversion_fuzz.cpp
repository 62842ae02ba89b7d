// libFuzzer target for the bulk charset converter: the first input byte
// picks one of the charsets a message may declare (every table, the
// converter library's own path, an unknown label, which the converter
// refuses with its error), the rest is the body.
// Seeds in mime/fuzz/charset_conversion/.
#include "mime/charset_conversion.h"
#include "mime/url_finder.h"

#include <boost/locale/encoding_errors.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

const std::array<const char*, 16> charsets = {
    "us-ascii", "utf-8",     "iso-8859-1", "windows-1252", "iso-8859-2", "koi8-r", "utf-16le",  "utf-16be",
    "utf-16",   "shift_jis", "euc-jp",     "gb2312",       "big5",       "utf-7",  "x-unknown", "",
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const std::string charset = charsets[data[0] % charsets.size()];
    const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
    qd::mime::converted_text_t converted;
    try {
        converted = qd::mime::convert_to_utf8(body, charset);
    } catch (const boost::locale::conv::invalid_charset_error&) {
        // a charset no converter knows: the caller's error to report
        return 0;
    }
    // What the table vouches for is UTF-8 indeed.
    if (converted.valid_utf8 && !qd::utils::is_valid_utf8(converted.text))
        __builtin_trap();
    // No charset turns a byte into more than one four-byte character plus
    // a replacement (UTF-7 and the multibyte sets shrink or keep it).
    if (converted.text.size() > 8 * body.size() + 8)
        __builtin_trap();
    return 0;
}
