#include "framework/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// "xxx" is "eHh4" in Base64.
std::string groups(std::size_t n)
{
    std::string s;
    for (std::size_t i = 0; i < n; ++i)
        s += "eHh4";
    return s;
}

TEST(Base64Encode, PaddingAndLineEdges)
{
    struct row_t {
        std::string in;
        std::size_t line_length;
        std::string line_end;
        std::string want;
    };
    const std::string x(57, 'x');
    const row_t rows[] = {
        {"", 0, "\r\n", ""},
        {"", 4, "\r\n", ""},
        {"a", 0, "\r\n", "YQ=="},
        {"ab", 0, "\r\n", "YWI="},
        {"abc", 0, "\r\n", "YWJj"},
        {"\xff\xfe\xfd", 0, "\r\n", "//79"},
        // a line just full ends with the line end, also at the end
        {"abc", 4, "\r\n", "YWJj\r\n"},
        {"abcd", 4, "\r\n", "YWJj\r\nZA==\r\n"},
        {"abcd", 5, "\r\n", "YWJjZ\r\nA=="},
        {"abc", 3, "\r\n", "YWJ\r\nj"},
        // the padding counts as characters of the line
        {"a", 3, "\r\n", "YQ=\r\n="},
        {"a", 4, "\n", "YQ==\n"},
        {"abcdef", 2, "\n", "YW\nJj\nZG\nVm\n"},
        {"ab", 1, "|", "Y|W|I|=|"},
        // 0: one line of any length
        {std::string(300, 'x'), 0, "\r\n", groups(100)},
        // RFC 2045 lines: 57 bytes fill one line of 76 characters exactly
        {x, 76, "\r\n", groups(19) + "\r\n"},
        {x + "x", 76, "\r\n", groups(19) + "\r\neA=="},
        {x.substr(1), 76, "\n", groups(18) + "eHg=\n"},
        {x + x, 76, "\r\n", groups(19) + "\r\n" + groups(19) + "\r\n"},
        {x.substr(3), 76, "\r\n", groups(18)},
    };
    for (const auto& r : rows) {
        std::string out;
        qd::base64_encode(r.in, out, r.line_length, r.line_end);
        EXPECT_EQ(out, r.want) << r.in.size() << " bytes, lines of " << r.line_length;
    }
}

TEST(Base64Encode, AppendsToWhatIsThere)
{
    std::string out = "head:";
    qd::base64_encode("abc", out, 4, "\r\n");
    qd::base64_encode("a", out);
    EXPECT_EQ(out, "head:YWJj\r\nYQ==");
}

} // namespace
