// HTML character references; see html_references.h.
#include "mime/html_references.h"

#include "mime/codec.h"

#include <cstdint>
#include <cstring>
#include <unordered_map>

namespace qd::utils {

namespace {

// U+00A0 to U+00FF in order; every one is a legacy name.
const char* const latin1_names[96] = {
    "nbsp",   "iexcl",  "cent",   "pound",  "curren", "yen",    "brvbar", "sect",   "uml",    "copy",   "ordf",
    "laquo",  "not",    "shy",    "reg",    "macr",   "deg",    "plusmn", "sup2",   "sup3",   "acute",  "micro",
    "para",   "middot", "cedil",  "sup1",   "ordm",   "raquo",  "frac14", "frac12", "frac34", "iquest", "Agrave",
    "Aacute", "Acirc",  "Atilde", "Auml",   "Aring",  "AElig",  "Ccedil", "Egrave", "Eacute", "Ecirc",  "Euml",
    "Igrave", "Iacute", "Icirc",  "Iuml",   "ETH",    "Ntilde", "Ograve", "Oacute", "Ocirc",  "Otilde", "Ouml",
    "times",  "Oslash", "Ugrave", "Uacute", "Ucirc",  "Uuml",   "Yacute", "THORN",  "szlig",  "agrave", "aacute",
    "acirc",  "atilde", "auml",   "aring",  "aelig",  "ccedil", "egrave", "eacute", "ecirc",  "euml",   "igrave",
    "iacute", "icirc",  "iuml",   "eth",    "ntilde", "ograve", "oacute", "ocirc",  "otilde", "ouml",   "divide",
    "oslash", "ugrave", "uacute", "ucirc",  "uuml",   "yacute", "thorn",  "yuml",
};

// One known name and its character. The names are case-sensitive: "LT" and "lt" are separate
// entries, and "Lt" is unknown.
struct named_t {
    const char* name;
    char32_t code;
    bool legacy; // also without ";"
};

const named_t ascii_names[] = {
    {"Tab", 0x09, false},
    {"NewLine", 0x0a, false},
    {"excl", '!', false},
    {"quot", '"', true},
    {"QUOT", '"', true},
    {"num", '#', false},
    {"dollar", '$', false},
    {"percnt", '%', false},
    {"amp", '&', true},
    {"AMP", '&', true},
    {"apos", '\'', false},
    {"lpar", '(', false},
    {"rpar", ')', false},
    {"ast", '*', false},
    {"midast", '*', false},
    {"plus", '+', false},
    {"comma", ',', false},
    {"period", '.', false},
    {"sol", '/', false},
    {"colon", ':', false},
    {"semi", ';', false},
    {"lt", '<', true},
    {"LT", '<', true},
    {"equals", '=', false},
    {"gt", '>', true},
    {"GT", '>', true},
    {"quest", '?', false},
    {"commat", '@', false},
    {"lsqb", '[', false},
    {"lbrack", '[', false},
    {"bsol", '\\', false},
    {"rsqb", ']', false},
    {"rbrack", ']', false},
    {"Hat", '^', false},
    {"lowbar", '_', false},
    {"UnderBar", '_', false},
    {"grave", '`', false},
    {"DiacriticalGrave", '`', false},
    {"lcub", '{', false},
    {"lbrace", '{', false},
    {"verbar", '|', false},
    {"vert", '|', false},
    {"VerticalLine", '|', false},
    {"rcub", '}', false},
    {"rbrace", '}', false},
    {"NonBreakingSpace", 0xa0, false},
    {"COPY", 0xa9, true},
    {"REG", 0xae, true},
};

// What browsers make of numeric references to 0x80 to 0x9F.
const char16_t windows_1252[32] = {
    0x20ac, 0x81,   0x201a, 0x0192, 0x201e, 0x2026, 0x2020, 0x2021, 0x02c6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x8d,   0x017d, 0x8f,   0x90,   0x2018, 0x2019, 0x201c, 0x201d, 0x2022,
    0x2013, 0x2014, 0x02dc, 0x2122, 0x0161, 0x203a, 0x0153, 0x9d,   0x017e, 0x0178,
};

// Bounds how far `named_reference` reads for a name. A longer name added to the tables would not
// be found until this is raised.
constexpr std::size_t longest_name = 16; // "DiacriticalGrave"

bool is_alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Encodes by range, with no check of its own: 0xE9 gives C3 A9 and 0x20AC gives E2 82 AC. Callers
// must pass no surrogate and nothing past U+10FFFF, which `browser_code_point` and the name tables
// ensure.
void append_utf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xc0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xe0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    }
}

char32_t browser_code_point(std::uint32_t value)
{
    if (value == 0 || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff))
        return 0xfffd;
    // "&#150;" is 0x96, index 22 of the table, and becomes U+2013. Five positions, such as 0x81,
    // hold their own value and pass through unchanged.
    if (value >= 0x80 && value <= 0x9f)
        return windows_1252[value - 0x80];
    return value;
}

// "&#..." at `at`: the characters taken, 0 when no digit follows.
std::size_t numeric_reference(std::string_view text, std::size_t at, std::string& out)
{
    // The caller has already seen "&#", so the digits or the "x" begin two characters on, which
    // may be the end of the text.
    std::size_t i = at + 2;
    const bool hex = i < text.size() && (text[i] == 'x' || text[i] == 'X');
    if (hex)
        ++i;
    const std::size_t digits = i;
    std::uint32_t value = 0;
    // For "&#x2F;" the digits give 2 * 16 + 15 = 47, a slash, and 6 characters are taken. Once the
    // value passes 0x10FFFF it stays put while the remaining digits are still consumed, so a long
    // number yields one U+FFFD and no stray digits. The largest value reached is 0x10FFFF * 16 +
    // 15, well inside 32 bits.
    for (; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const int digit = hex ? mime::codec::hex_digit_value(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
        if (digit < 0)
            break;
        // past U+10FFFF every value is the same: no overflow
        if (value <= 0x10ffff)
            value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
    }
    // "&#;" and "&#x;" end here with nothing appended, so the caller can write the "&" and copy
    // the rest as plain text.
    if (i == digits)
        return 0;
    if (i < text.size() && text[i] == ';')
        ++i;
    append_utf8(out, browser_code_point(value));
    return i - at;
}

// The lookup table over both name lists, built on the first call and shared by later ones. Its
// keys are views of string literals, which last as long as the program, so no name is copied.
const std::unordered_map<std::string_view, named_t>& names()
{
    static const auto table = [] {
        std::unordered_map<std::string_view, named_t> t;
        // A name's place in the list is its offset from U+00A0: "copy" has index 9 and gives
        // U+00A9. The order of the list must therefore not change.
        for (std::size_t k = 0; k < 96; ++k)
            t.emplace(latin1_names[k], named_t{latin1_names[k], 0xa0 + static_cast<char32_t>(k), true});
        for (const named_t& n : ascii_names)
            t.emplace(n.name, n);
        return t;
    }();
    return table;
}

// "&name" at `at`: the characters taken, 0 when it names nothing known.
std::size_t named_reference(std::string_view text, std::size_t at, std::string& out)
{
    std::size_t end = at + 1;
    // Takes the whole run of letters and digits, up to 16, and no shorter prefix is tried:
    // "&notit;" looks up "notit" and stays as written, though "not" is known. Legacy names have at
    // most six characters, so a run cut off at 16 cannot pass for one.
    while (end < text.size() && end - at <= longest_name && is_alnum(static_cast<unsigned char>(text[end])))
        ++end;
    const std::string_view name = text.substr(at + 1, end - at - 1);
    if (name.empty() || name.size() > longest_name)
        return 0;
    const auto found = names().find(name);
    if (found == names().end())
        return 0;
    // With the ";" every known name counts, and the length covers the "&" and the ";" besides the
    // name.
    if (end < text.size() && text[end] == ';') {
        append_utf8(out, found->second.code);
        return name.size() + 2;
    }
    // Without ";" only a legacy name, and not before "=" (nor before a
    // letter or digit, which the run above took in).
    if (!found->second.legacy || (end < text.size() && text[end] == '='))
        return 0;
    // Reached by "&copy" before a blank or at the end of the text, whereas "&copy=1" and "&copy2"
    // stay as they are, as in the query string of a URL.
    append_utf8(out, found->second.code);
    return name.size() + 1;
}

} // namespace

// Copies the text between ampersands in blocks and hands each "&" to one of the two readers, which
// append the character and return how much they consumed.
std::string decode_html_references(std::string_view text)
{
    std::string out;
    // The input's size is enough: the tightest case is "&#0", three characters that become the
    // three bytes of U+FFFD.
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t amp = text.find('&', i);
        if (amp == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        out.append(text.substr(i, amp - i));
        std::size_t taken = 0;
        // An "&" at the very end goes to the named reader, which finds an empty name and returns
        // 0.
        if (amp + 1 < text.size() && text[amp + 1] == '#')
            taken = numeric_reference(text, amp, out);
        else
            taken = named_reference(text, amp, out);
        // Taking one character for an unrecognised "&" keeps the loop moving, and what follows it
        // is still searched for the next "&".
        if (taken == 0) {
            out += '&';
            taken = 1;
        }
        // The scan resumes behind the reference in the input and never looks at the output, so
        // "&amp;lt;" gives "&lt;" and is not decoded a second time.
        i = amp + taken;
    }
    return out;
}

} // namespace qd::utils
