// Encoding labels and byte-order marks as browsers read them; see
// encoding_labels.h.
#include "mime/encoding_labels.h"

#include "mime/charset_conversion.h"

#include <unordered_map>

namespace qd::mime {

namespace {

// Each encoding (by its converter name) with its labels.
struct encoding_row_t {
    std::string_view name;
    // Separated by single blanks and written in lower case, because the lookup lowers only the
    // label it is asked for. None may exceed the 32 characters that whatwg_encoding accepts.
    std::string_view labels;
};

// Several labels deliberately name a wider encoding than they say: iso-8859-1 and us-ascii lead to
// WINDOWS-1252, iso-8859-9 to WINDOWS-1254, and gb2312 to GBK. The names are compared by exact
// spelling further down, so a changed name has to be checked against keeps_ascii and
// html_reader_text too.
constexpr encoding_row_t encoding_rows[] = {
    {"UTF-8", "unicode-1-1-utf-8 unicode11utf8 unicode20utf8 utf-8 utf8 x-unicode20utf8"},
    {"IBM866", "866 cp866 csibm866 ibm866"},
    {"ISO-8859-2", "csisolatin2 iso-8859-2 iso-ir-101 iso8859-2 iso88592 iso_8859-2 iso_8859-2:1987 l2 latin2"},
    {"ISO-8859-3", "csisolatin3 iso-8859-3 iso-ir-109 iso8859-3 iso88593 iso_8859-3 iso_8859-3:1988 l3 latin3"},
    {"ISO-8859-4", "csisolatin4 iso-8859-4 iso-ir-110 iso8859-4 iso88594 iso_8859-4 iso_8859-4:1988 l4 latin4"},
    {"ISO-8859-5", "csisolatincyrillic cyrillic iso-8859-5 iso-ir-144 iso8859-5 iso88595 iso_8859-5 iso_8859-5:1988"},
    {"ISO-8859-6", "arabic asmo-708 csiso88596e csiso88596i csisolatinarabic ecma-114 iso-8859-6 iso-8859-6-e "
                   "iso-8859-6-i iso-ir-127 iso8859-6 iso88596 iso_8859-6 iso_8859-6:1987"},
    {"ISO-8859-7", "csisolatingreek ecma-118 elot_928 greek greek8 iso-8859-7 iso-ir-126 iso8859-7 iso88597 "
                   "iso_8859-7 iso_8859-7:1987 sun_eu_greek"},
    {"ISO-8859-8", "csiso88598e csisolatinhebrew hebrew iso-8859-8 iso-8859-8-e iso-ir-138 iso8859-8 iso88598 "
                   "iso_8859-8 iso_8859-8:1988 visual csiso88598i iso-8859-8-i logical"},
    {"ISO-8859-10", "csisolatin6 iso-8859-10 iso-ir-157 iso8859-10 iso885910 l6 latin6"},
    {"ISO-8859-13", "iso-8859-13 iso8859-13 iso885913"},
    {"ISO-8859-14", "iso-8859-14 iso8859-14 iso885914"},
    {"ISO-8859-15", "csisolatin9 iso-8859-15 iso8859-15 iso885915 iso_8859-15 l9"},
    {"ISO-8859-16", "iso-8859-16"},
    {"KOI8-R", "cskoi8r koi koi8 koi8-r koi8_r"},
    {"KOI8-U", "koi8-ru koi8-u"},
    {"MACINTOSH", "csmacintosh mac macintosh x-mac-roman"},
    {"WINDOWS-874", "dos-874 iso-8859-11 iso8859-11 iso885911 tis-620 windows-874"},
    {"WINDOWS-1250", "cp1250 windows-1250 x-cp1250"},
    {"WINDOWS-1251", "cp1251 windows-1251 x-cp1251"},
    {"WINDOWS-1252", "ansi_x3.4-1968 ascii cp1252 cp819 csisolatin1 ibm819 iso-8859-1 iso-ir-100 iso8859-1 "
                     "iso88591 iso_8859-1 iso_8859-1:1987 l1 latin1 us-ascii windows-1252 x-cp1252"},
    {"WINDOWS-1253", "cp1253 windows-1253 x-cp1253"},
    {"WINDOWS-1254", "cp1254 csisolatin5 iso-8859-9 iso-ir-148 iso8859-9 iso88599 iso_8859-9 iso_8859-9:1989 l5 "
                     "latin5 windows-1254 x-cp1254"},
    {"WINDOWS-1255", "cp1255 windows-1255 x-cp1255"},
    {"WINDOWS-1256", "cp1256 windows-1256 x-cp1256"},
    {"WINDOWS-1257", "cp1257 windows-1257 x-cp1257"},
    {"WINDOWS-1258", "cp1258 windows-1258 x-cp1258"},
    {"MAC-CYRILLIC", "x-mac-cyrillic x-mac-ukrainian"},
    {"GBK", "chinese csgb2312 csiso58gb231280 gb2312 gb_2312 gb_2312-80 gbk iso-ir-58 x-gbk"},
    {"GB18030", "gb18030"},
    {"BIG5-HKSCS", "big5 big5-hkscs cn-big5 csbig5 x-x-big5"},
    {"EUC-JP", "cseucpkdfmtjapanese euc-jp x-euc-jp"},
    {"ISO-2022-JP", "csiso2022jp iso-2022-jp"},
    {"CP932", "csshiftjis ms932 ms_kanji shift-jis shift_jis sjis windows-31j x-sjis"},
    {"CP949", "cseuckr csksc56011987 euc-kr iso-ir-149 korean ks_c_5601-1987 ks_c_5601-1989 ksc5601 ksc_5601 "
              "windows-949"},
    {replacement_encoding, "csiso2022kr hz-gb-2312 iso-2022-cn iso-2022-cn-ext iso-2022-kr replacement"},
    {"UTF-16BE", "unicodefffe utf-16be"},
    {"UTF-16LE", "csunicode iso-10646-ucs-2 ucs-2 unicode unicodefeff utf-16 utf-16le"},
    {user_defined_encoding, "x-user-defined"},
};

// Built on the first call and shared by later ones; C++ makes the initialisation of a local static
// safe across threads. Keys and values are views into the constant rows, so the map copies no
// text.
const std::unordered_map<std::string_view, std::string_view>& label_table()
{
    static const auto table = [] {
        std::unordered_map<std::string_view, std::string_view> map;
        for (const encoding_row_t& row : encoding_rows) {
            std::string_view labels = row.labels;
            while (!labels.empty()) {
                const std::size_t blank = labels.find(' ');
                // For the last label blank is npos, and substr then takes the whole rest. emplace
                // keeps the first entry, so a label repeated in a later row would have no effect
                // there.
                map.emplace(labels.substr(0, blank), row.name);
                // Skips exactly one blank. Two in a row would register an empty label, and an
                // empty declaration would then match that row.
                labels = blank == std::string_view::npos ? std::string_view() : labels.substr(blank + 1);
            }
        }
        return map;
    }();
    return table;
}

// The encodings that read a plain ASCII text as ASCII.
bool keeps_ascii(const std::string& charset)
{
    // UTF-16 takes two bytes for an ASCII character, and ISO-2022 switches character sets with
    // escape sequences made of ASCII bytes, so pure ASCII bytes in either may stand for other
    // text.
    return charset.rfind("UTF-16", 0) != 0 && charset.rfind("ISO-2022", 0) != 0;
}

// A zero byte also counts as not ASCII, which sends such a text through the converter. The
// unsigned type matters: with a signed char, bytes from 0x80 up would be negative and pass the
// test.
bool is_ascii(std::string_view text)
{
    for (unsigned char c : text)
        if (c >= 0x80 || c == 0)
            return false;
    return true;
}

// A fixed set instead of isspace, which depends on the locale and also accepts the vertical tab.
bool is_label_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

} // namespace

// Trims, lowers and looks up the label, so " Latin1\n" gives WINDOWS-1252. An empty, blank or
// unknown label gives nullopt, which leaves the fallback to the caller.
std::optional<std::string> whatwg_encoding(std::string_view label)
{
    while (!label.empty() && is_label_blank(label.front()))
        label.remove_prefix(1);
    while (!label.empty() && is_label_blank(label.back()))
        label.remove_suffix(1);
    // no label is longer; a longer text is none
    if (label.size() > 32)
        return std::nullopt;
    std::string lower(label);
    // Only A to Z are lowered, whatever the locale; other bytes stay as they are and so match no
    // label.
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    const auto& table = label_table();
    const auto found = table.find(lower);
    if (found == table.end())
        return std::nullopt;
    return std::string(found->second);
}

// A byte-order mark wins over the declaration: a body starting with EF BB BF and declared
// windows-1251 is UTF-8, with 3 bytes to skip. For a body shorter than a mark, substr returns what
// there is and the comparison fails.
html_encoding_t html_encoding(std::string_view body, std::string_view declared)
{
    if (body.substr(0, 3) == "\xef\xbb\xbf")
        return {"UTF-8", 3};
    if (body.substr(0, 2) == "\xff\xfe")
        return {"UTF-16LE", 2};
    if (body.substr(0, 2) == "\xfe\xff")
        return {"UTF-16BE", 2};
    if (std::optional<std::string> known = whatwg_encoding(declared))
        return {std::move(*known), 0};
    // An unknown or empty declaration is passed on as written, with no mark to skip;
    // html_reader_text then tries the converter with it, or keeps the bytes if it is empty.
    return {std::string(declared), 0};
}

std::string html_reader_text(std::string_view body, std::string_view declared)
{
    const html_encoding_t encoding = html_encoding(body, declared);
    // Done before the branches below, so each of them sees the text without its mark. The size is
    // never more than the body holds, since the mark was matched in it.
    body.remove_prefix(encoding.bom_size);
    // The content is not decoded at all: however long it is, it becomes a single U+FFFD, and only
    // an empty body stays empty.
    if (encoding.charset == replacement_encoding)
        return body.empty() ? std::string() : std::string("\xef\xbf\xbd");
    if (encoding.charset == user_defined_encoding) {
        // the other bytes are private-use characters, which no URL holds
        std::string text(body);
        // Each high byte becomes one blank, so the length and the position of the ASCII characters
        // are kept: the bytes 61 E9 62 become "a b".
        for (char& c : text)
            if (static_cast<unsigned char>(c) >= 0x80)
                c = ' ';
        return text;
    }
    // These need no conversion. Text taken as UTF-8 or without a charset is returned unchecked, so
    // it may hold invalid sequences; an ASCII text in, say, WINDOWS-1251 is already its own UTF-8
    // form.
    if (encoding.charset.empty() || encoding.charset == "UTF-8" || (keeps_ascii(encoding.charset) && is_ascii(body)))
        return std::string(body);
    try {
        return convert_to_utf8(body, encoding.charset).text;
    } catch (const std::exception&) {
        // When the conversion throws, the bytes are returned unconverted, without the mark, so the
        // caller still gets the text and no exception from the converter.
        return std::string(body);
    }
}

} // namespace qd::mime
