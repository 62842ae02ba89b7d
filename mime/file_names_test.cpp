/*
 * Checks the saved forms of a name in their order, as given, without blanks, then also without
 * trailing dots, and the uuencode lines that do and do not count. The expected lists may repeat a
 * form; the test folds neighbouring repeats before it compares.
 */
#include "mime/file_names.h"
#include <gtest/gtest.h>
#include <algorithm>

namespace qd::mime {
namespace {

using names_t = std::vector<std::string>;

TEST(FileNames, SavedAsReadersSaveThem)
{
    const struct {
        std::string name;
        names_t saved;
    } cases[] = {
        {"evil.exe", {"evil.exe"}},
        {"evil.exe\xc2\xa0", {"evil.exe\xc2\xa0", "evil.exe"}},
        {"evil.exe\xe3\x80\x80", {"evil.exe\xe3\x80\x80", "evil.exe"}},
        {" evil.exe\v", {" evil.exe\v", "evil.exe"}},
        {"evil.exe.", {"evil.exe.", "evil.exe"}},
        {"evil.exe . \xc2\xa0.", {"evil.exe . \xc2\xa0.", "evil.exe . \xc2\xa0.", "evil.exe"}},
        {"evil.exe\xe2\x80\x8b", {"evil.exe\xe2\x80\x8b"}}, // a zero-width space is no blank to either
        {"...", {"...", ""}},
        {"", {""}},
    };
    for (const auto& c : cases) {
        names_t saved = saved_names(c.name);
        names_t wanted = c.saved;
        // the same form twice is listed once
        wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
        EXPECT_EQ(saved, wanted) << c.name;
    }
    EXPECT_EQ(without_blanks_around("\xe3\x80\x80 a b\t"), "a b");
}

TEST(FileNames, UuencodedFilesInAText)
{
    // The first line ends in CR LF and the last has no line end. The second name keeps its inner
    // blank, as everything after the mode's blank belongs to the name.
    EXPECT_EQ(uuencoded_names("hello\r\nbegin 644 evil.exe\r\nM35H`\r\nend\r\nbegin 0755 two words.txt\nend"),
              (names_t{"evil.exe", "two words.txt"}));
    // Each text breaks one condition: the count of mode digits, a missing or empty name, a blank
    // before "begin", a digit that is not octal, a capital, or a doubled blank.
    for (const char* text : {"begin 64 a.exe", "begin 6448 a.exe", "begin 644", "begin 644 ", " begin 644 a.exe",
                             "begin 694 a.exe", "Begin 644 a.exe", "begin  644 a.exe"})
        EXPECT_EQ(uuencoded_names(text), names_t{}) << text;
}

} // namespace
} // namespace qd::mime
