// Charset conversion in bulk; see charset_conversion.h.
#include "mime/charset_conversion.h"

#include "mime/url_finder.h"

#include <boost/locale/encoding.hpp>

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace qd::mime {

namespace {

std::string lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

class converter_t {
public:
    explicit converter_t(const std::string& charset) : cd_(iconv_open("UTF-8", charset.c_str())) {}
    ~converter_t()
    {
        if (is_open())
            iconv_close(cd_);
    }
    converter_t(const converter_t&) = delete;
    converter_t& operator=(const converter_t&) = delete;

    bool is_open() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

    // The whole input in one pass: an undecodable byte, or an incomplete
    // sequence at the end, is skipped and the pass goes on after it.
    std::string convert(std::string_view input)
    {
        std::string out;
        // Room for most texts at once; a full buffer doubles (linear in all).
        out.resize(input.size() + input.size() / 2 + 16);
        char* in = const_cast<char*>(input.data());
        std::size_t in_left = input.size();
        std::size_t used = 0;
        const auto pass = [&](char** from, std::size_t* from_left) {
            for (;;) {
                char* to = out.data() + used;
                std::size_t to_left = out.size() - used;
                const std::size_t result = iconv(cd_, from, from_left, &to, &to_left);
                used = to - out.data();
                if (result != static_cast<std::size_t>(-1))
                    return;
                if (errno == E2BIG) {
                    out.resize(out.size() * 2);
                    continue;
                }
                if ((errno == EILSEQ || errno == EINVAL) && from && *from_left > 0) {
                    ++*from;
                    --*from_left;
                    continue;
                }
                return;
            }
        };
        pass(&in, &in_left);
        pass(nullptr, nullptr); // a stateful charset's last character
        out.resize(used);
        return out;
    }

private:
    iconv_t cd_;
};

// Charsets in which every byte stands for itself alone (no shift state, no
// combining of characters), so that a table of their 256 bytes converts as
// the converter would. Names as the text conditions match them: lower case.
const char* const single_byte_charsets[] = {
    "us-ascii",     "ascii",        "iso-8859-1",   "iso-8859-2",   "iso-8859-3",   "iso-8859-4",   "iso-8859-5",
    "iso-8859-6",   "iso-8859-7",   "iso-8859-8",   "iso-8859-9",   "iso-8859-10",  "iso-8859-13",  "iso-8859-14",
    "iso-8859-15",  "iso-8859-16",  "windows-1250", "windows-1251", "windows-1252", "windows-1253", "windows-1254",
    "windows-1256", "windows-1257", "koi8-r",       "koi8-u"};

// Each byte's UTF-8 text: up to three bytes, none for a byte that does not
// convert.
struct byte_table_t {
    std::array<std::array<char, 3>, 256> text{};
    std::array<unsigned char, 256> size{};
};

std::optional<byte_table_t> make_table(const std::string& charset)
{
    converter_t converter(charset);
    if (!converter.is_open())
        return std::nullopt;
    byte_table_t table;
    for (int byte = 0; byte < 256; ++byte) {
        const char c = static_cast<char>(byte);
        const std::string text = converter.convert(std::string_view(&c, 1));
        // One character at most, and valid UTF-8 (the table's output is
        // taken as valid without another look).
        if (text.size() > 3 || !qd::utils::is_valid_utf8(text))
            return std::nullopt;
        // ASCII is copied as it stands: a charset that changes it has no
        // table.
        if (byte < 0x80 && text != std::string_view(&c, 1))
            return std::nullopt;
        std::copy(text.begin(), text.end(), table.text[byte].begin());
        table.size[byte] = static_cast<unsigned char>(text.size());
    }
    return table;
}

// The table of a single-byte charset, made at its first use; none for any
// other charset.
const byte_table_t* table_of(const std::string& charset)
{
    const std::string name = lower(charset);
    if (std::none_of(std::begin(single_byte_charsets), std::end(single_byte_charsets),
                     [&](const char* n) { return name == n; }))
        return nullptr;
    static std::mutex mutex;
    static std::map<std::string, std::optional<byte_table_t>> tables;
    const std::lock_guard<std::mutex> lock(mutex);
    auto it = tables.find(name);
    if (it == tables.end())
        it = tables.emplace(name, make_table(name)).first;
    return it->second ? &*it->second : nullptr;
}

constexpr std::uint64_t high_bits = 0x8080808080808080ull;

std::uint64_t word_at(const char* at)
{
    std::uint64_t word;
    std::memcpy(&word, at, sizeof word);
    return word;
}

// Two passes: the size first, so that the text is allocated once and
// exactly (with room for the last entry's spare bytes); then eight bytes of
// ASCII at a time are copied as they are (every table keeps ASCII, see
// make_table), and every other byte's entry is copied whole, the output
// moving on by its length.
std::string convert_by_table(std::string_view body, const byte_table_t& table)
{
    const char* const in = body.data();
    const std::size_t n = body.size();
    std::size_t size = 0;
    std::size_t at = 0;
    for (; at + 8 <= n; at += 8) {
        if ((word_at(in + at) & high_bits) == 0) {
            size += 8;
            continue;
        }
        for (std::size_t i = at; i < at + 8; ++i)
            size += table.size[static_cast<unsigned char>(in[i])];
    }
    for (std::size_t i = at; i < n; ++i)
        size += table.size[static_cast<unsigned char>(in[i])];

    std::string out(size + 8, '\0');
    char* to = out.data();
    const auto put = [&](unsigned char byte) {
        std::memcpy(to, table.text[byte].data(), 3);
        to += table.size[byte];
    };
    for (at = 0; at + 8 <= n; at += 8) {
        const std::uint64_t word = word_at(in + at);
        if ((word & high_bits) == 0) {
            std::memcpy(to, &word, sizeof word);
            to += 8;
            continue;
        }
        for (std::size_t i = at; i < at + 8; ++i)
            put(static_cast<unsigned char>(in[i]));
    }
    for (; at < n; ++at)
        put(static_cast<unsigned char>(in[at]));
    out.resize(size);
    return out;
}

} // namespace

converted_text_t convert_to_utf8(std::string_view body, const std::string& charset)
{
    if (const byte_table_t* table = table_of(charset))
        return {convert_by_table(body, *table), true};
    converter_t converter(charset);
    if (converter.is_open())
        return {converter.convert(body), false};
    return {
        boost::locale::conv::to_utf<char>(body.data(), body.data() + body.size(), charset, boost::locale::conv::skip),
        false};
}

} // namespace qd::mime
