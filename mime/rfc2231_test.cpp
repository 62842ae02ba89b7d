/*
 * Checks how mimetic joins, decodes and writes extended and continued parameters. Each table test
 * builds a parameter list with params, runs it through the library and compares the flat text that
 * show makes of the result, so names, values and order are checked at once. The last test also
 * decodes what it encoded, so both directions must agree.
 */
#include <mimetic/rfc2231.h>
#include <gtest/gtest.h>

namespace {

using mimetic::FieldParam;
using mimetic::FieldParamList;
namespace rfc2231 = mimetic::rfc2231;

std::string show(const FieldParamList& l)
{
    std::string out;
    for (const auto& p : l)
        out += std::string(p.name()) + "=" + p.value() + ";";
    return out;
}

FieldParamList params(std::initializer_list<std::pair<const char*, const char*>> ps)
{
    FieldParamList l;
    for (const auto& p : ps)
        l.push_back(FieldParam(p.first, p.second));
    return l;
}

TEST(MimeRfc2231, Decode)
{
    // One expected literal is split because the b after an escape would be read as a further hex
    // digit. The segments of filename around size are joined after size. The segment name*1
    // without a final star is taken literally, while name*0* gives the charset: %E4 in iso-8859-1
    // becomes the bytes c3 a4.
    struct {
        FieldParamList in;
        std::string out;
    } cases[] = {
        {params({{"filename*", "utf-8''%E2%82%AC%20x.txt"}}), "filename=\xe2\x82\xac x.txt;"},
        {params({{"filename*0*", "utf-8''%D0%B0"}, {"size", "1"}, {"filename*1*", "%D0%B1"}}),
         "size=1;filename=\xd0\xb0\xd0\xb1;"},
        {params({{"name*0", "long"}, {"name*1", "name.txt"}}), "name=longname.txt;"},
        {params({{"name*0*", "iso-8859-1'de'%E4"}, {"name*1", "b"}}), "name=\xc3\xa4"
                                                                      "b;"},
        // unusable single parameters stay as received
        {params({{"filename*x", "a"}}), "filename*x=a;"},
        {params({{"filename*", "no-apostrophes"}}), "filename*=no-apostrophes;"},
        {params({{"filename*", "x-bogus''%41"}}), "filename*=x-bogus''%41;"},
        {params({{"a*b*c", "v"}}), "a*b*c=v;"},
        // continuations that cannot be joined stay as received
        {params({{"n*0", "a"}, {"n*2", "c"}}), "n*0=a;n*2=c;"},
        {params({{"n*0", "a"}, {"n*0", "b"}}), "n*0=a;n*0=b;"},
        {params({{"n*0", "a"}, {"n*1*", "%41"}}), "n*0=a;n*1*=%41;"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(show(rfc2231::decode_params(c.in)), c.out) << show(c.in);
}

TEST(MimeRfc2231, PercentDecode)
{
    EXPECT_EQ(rfc2231::percent_decode("%41%62c"), "Abc");
    EXPECT_EQ(rfc2231::percent_decode("%zz"), "%zz");
    EXPECT_EQ(rfc2231::percent_decode("%4"), "%4");
    // One hex digit right after the percent sign is enough: 4 gives the byte 04 and the z is
    // consumed with it.
    EXPECT_EQ(rfc2231::percent_decode("%4z!"), std::string("\x04!"));
    EXPECT_EQ(rfc2231::percent_decode("% a"), std::string("\x0a"));
}

TEST(MimeRfc2231, EncodeShortValues)
{
    // A blank alone keeps the plain form; within the extended form it becomes %20.
    struct {
        const char* value;
        std::string out;
    } cases[] = {
        {"report.pdf", "filename=report.pdf;"},
        {"my report.pdf", "filename=my report.pdf;"},
        {"", "filename=;"},
        {"\xc3\xa4 *'%;\"x", "filename*=utf8''%c3%a4%20%2a%27%25%3b%22x;"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(show(rfc2231::encode_params(params({{"filename", c.value}}))), c.out) << c.value;
}

TEST(MimeRfc2231, EncodeLongValuesIntoContinuations)
{
    std::string utf8;
    for (int i = 0; i < 40; ++i)
        utf8 += "\xd0\xb6";
    FieldParamList enc = rfc2231::encode_params(params({{"filename", utf8.c_str()}}));
    // The 80 bytes take 240 characters as escapes, which one parameter of at most 75 cannot hold.
    ASSERT_GT(enc.size(), 1u);
    unsigned n = 0;
    for (const auto& p : enc) {
        std::string name(p.name());
        EXPECT_EQ(name, "filename*" + std::to_string(n) + "*");
        // The charset prefix stands in the first segment and in no other.
        EXPECT_EQ(p.value().rfind("utf8''", 0) == 0, n == 0);
        EXPECT_LE(name.size() + p.value().size() + 1, 75u);
        // no escape is cut
        std::string v = n == 0 ? p.value().substr(6) : p.value();
        // An escape is three characters long; this check still lets a two-byte character be split
        // between segments.
        EXPECT_EQ(v.size() % 3, 0u) << v;
        ++n;
    }
    EXPECT_EQ(show(rfc2231::decode_params(enc)), "filename=" + utf8 + ";");

    std::string ascii(150, 'a');
    FieldParamList plain = rfc2231::encode_params(params({{"filename", ascii.c_str()}}));
    ASSERT_GT(plain.size(), 1u);
    n = 0;
    // Plain ASCII needs no charset, so these names carry no final star.
    for (const auto& p : plain)
        EXPECT_EQ(std::string(p.name()), "filename*" + std::to_string(n++));
    EXPECT_EQ(show(rfc2231::decode_params(plain)), "filename=" + ascii + ";");
}

} // namespace
