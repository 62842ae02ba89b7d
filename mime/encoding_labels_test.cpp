// Encoding labels and byte-order marks as browsers take them.
#include "mime/encoding_labels.h"

#include <gtest/gtest.h>

namespace qd::mime {
namespace {

// Checks the label lookup by itself: a known label gives the name the converter reads it by, and
// an unknown one gives no value rather than a default.
TEST(EncodingLabels, LabelsNameTheirEncoding)
{
    // The right column holds converter names, which can differ from the standard's own: "x-sjis"
    // is Shift_JIS there but CP932 here, and "ks_c_5601-1987" is EUC-KR there but CP949 here.
    const std::pair<const char*, const char*> rows[] = {
        {"iso-10646-ucs-2", "UTF-16LE"}, {"unicodefeff", "UTF-16LE"},
        {"UTF-16", "UTF-16LE"},          {"ucs-2", "UTF-16LE"},
        {"unicodeFFFE", "UTF-16BE"},     {"\t latin1 \r\n", "WINDOWS-1252"},
        {"us-ascii", "WINDOWS-1252"},    {"iso-8859-9", "WINDOWS-1254"},
        {"tis-620", "WINDOWS-874"},      {"gb2312", "GBK"},
        {"ks_c_5601-1987", "CP949"},     {"x-sjis", "CP932"},
        {"logical", "ISO-8859-8"},       {"unicode20utf8", "UTF-8"},
        {"iso-2022-kr", "replacement"},  {"x-user-defined", "x-user-defined"},
    };
    for (const auto& [label, name] : rows)
        EXPECT_EQ(whatwg_encoding(label), std::optional<std::string>(name)) << label;
    // Blanks are trimmed only at the ends, so "latin 1" stays unknown, and a vertical tab is not
    // among the trimmed characters, so "utf-16le\v" fails where "\t latin1 \r\n" matches.
    for (const char* unknown : {"", "utf-7", "x-nosuch", "latin 1", "utf-16le\v"})
        EXPECT_EQ(whatwg_encoding(unknown), std::nullopt) << unknown;
}

TEST(EncodingLabels, ByteOrderMarkBeforeTheLabel)
{
    const struct {
        std::string body;
        const char* declared;
        const char* charset;
        std::size_t bom;
    } rows[] = {
        {"\xff\xfe<", "iso-8859-1", "UTF-16LE", 2}, {"\xfe\xff\0<", "utf-8", "UTF-16BE", 2},
        {"\xef\xbb\xbf<", "utf-16le", "UTF-8", 3},  {"<html>", "unicode", "UTF-16LE", 0},
        {"<html>", "x-nosuch", "x-nosuch", 0},      {"<html>", "", "", 0},
    };
    for (const auto& row : rows) {
        const html_encoding_t encoding = html_encoding(row.body, row.declared);
        EXPECT_EQ(encoding.charset, row.charset) << row.declared;
        EXPECT_EQ(encoding.bom_size, row.bom) << row.declared;
    }
    // The length of 6 is given because the UTF-16LE text holds null bytes, at which a plain C
    // string would end.
    EXPECT_EQ(html_reader_text(std::string("\xff\xfeh\0i\0", 6), "windows-1252"), "hi");
    EXPECT_EQ(html_reader_text("a\x80z", "x-user-defined"), "a z");
    EXPECT_EQ(html_reader_text("anything", "hz-gb-2312"), "\xef\xbf\xbd");
}

} // namespace
} // namespace qd::mime
