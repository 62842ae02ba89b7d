/*
 * Pins what decode_html_references gives for numeric and named references, one input and output
 * pair at a time, then feeds it about a mebibyte of unfinished references to hold the bound that
 * the output is no longer than the input.
 */
#include "mime/html_references.h"

#include <gtest/gtest.h>

namespace qd::utils {
namespace {

TEST(MimeHtmlReferences, DecodedAsInAnAttribute)
{
    // A number that names no character (zero, a surrogate or past 0x10FFFF) gives U+FFFD, and text
    // that forms no reference is kept as it stands.
    const std::pair<std::string, std::string> cases[] = {
        {"&#104;ttp&#58;&#47;&#47;x", "http://x"},
        {"&#x68;&#X74;&#x0074;p", "http"},
        {"&#104ttp", "http"}, // ";" optional
        {"&colon;&sol;&sol;&period;&lowbar;&percnt;", "://._%"},
        {"&amp;&AMP;&lt;&gt;&quot;", "&&<>\""},
        {"a&amp b", "a& b"},                // legacy name without ";"
        {"a&ampb &amp=1", "a&ampb &amp=1"}, // not before a letter or "="
        {"&colon x", "&colon x"},           // new names need ";"
        {"b&uuml;cher b&uumlcher &Auml;", "b\xc3\xbc"
                                          "cher b&uumlcher \xc3\x84"},
        {"&nbsp;&yuml;", "\xc2\xa0\xc3\xbf"},
        {"&#0; &#xD800; &#x110000; &#99999999999999;", "\xef\xbf\xbd \xef\xbf\xbd \xef\xbf\xbd \xef\xbf\xbd"},
        {"&#x80;&#150;", "\xe2\x82\xac\xe2\x80\x93"}, // windows-1252
        {"&#x1F4A9;", "\xf0\x9f\x92\xa9"},
        {"& &# &#x &#; &nosuch; &", "& &# &#x &#; &nosuch; &"},
        {"&DiacriticalGrave;&DiacriticalGraveX;", "`&DiacriticalGraveX;"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(decode_html_references(in), out) << in;
}

TEST(MimeHtmlReferences, LinearAndNeverLonger)
{
    // "&#0" is the tight case: three bytes in, and U+FFFD is three bytes in UTF-8.
    for (const std::string unit : {"&", "&#", "&#0", "&a", "&amp", "&#x1F4A9", "&DiacriticalGrav"}) {
        std::string text;
        while (text.size() < (1u << 20))
            text += unit;
        const std::string out = decode_html_references(text);
        EXPECT_LE(out.size(), text.size()) << unit;
    }
}

} // namespace
} // namespace qd::utils
