/*
 * Parses small messages, changes some of them through their entities and compares the exact bytes
 * that str() writes or the content that body() decodes. Two tests hold the piecewise calls,
 * decode_body and write, against these whole results and also bound the size of a piece. The later
 * tests separate received fields, which go back byte for byte, from fields whose value was set,
 * which the writer formats anew.
 */
#include "mime/codec.h"
#include "mime/message.h"
#include "mime/test_util.h"
#include <gtest/gtest.h>
#include <algorithm>
#include <string_view>

namespace qd::mime {
namespace {

using test::crlf;
using test::parse;

TEST(MimeBody, DecodedByTransferEncoding)
{
    // Encoding names match in any case, and a line break inside Base64 is skipped. An unknown
    // encoding, 7bit and a missing field leave the body as it is: under 7bit "a=3Db" keeps its
    // escape.
    struct {
        const char* cte;
        const char* body;
        const char* decoded;
    } cases[] = {
        {"BASE64", "YWJj", "abc"},      {"base64", "YW\r\nJj", "abc"}, {"Quoted-Printable", "a=3Db", "a=b"},
        {"x-uuencode", "YWJj", "YWJj"}, {"7bit", "a=3Db", "a=3Db"},    {nullptr, "YWJj", "YWJj"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> lines = {"Content-Type: text/plain"};
        if (c.cte)
            lines.push_back(std::string("Content-Transfer-Encoding: ") + c.cte);
        lines.push_back("");
        auto m = parse(crlf(lines) + c.body);
        EXPECT_EQ(m->root()->body(), c.decoded) << (c.cte ? c.cte : "none");
    }
}

// decode_body gives body() in pieces: Base64 a bounded slice at a time,
// whatever the stray characters, padding inside or a cut-off last group.
TEST(MimeBody, DecodedInPiecesAsWhole)
{
    std::string data;
    // Gives varied bytes rather than a short repeating run, so a lost or swapped slice would show.
    // The product stays below 1.6 thousand million and fits an int.
    for (int i = 0; i < 200000; ++i)
        data += static_cast<char>((i * 7919) >> 3);
    // The insertion step of 4099 leaves 1 when divided by 3, so the three kinds of noise take
    // turns: blanks and '!' at 100, 0xFF at 4199, '=' at 8298. It is no multiple of 4 either, so
    // they meet different places within the groups of four.
    std::string noisy = codec::base64_t::encode(data);
    // stray bytes, early padding and blanks every so often
    for (std::size_t at = 100; at < noisy.size(); at += 4099)
        noisy.insert(at, at % 3 == 0 ? "=" : at % 3 == 1 ? " \t!" : "\xff");
    const std::vector<std::pair<std::string, std::string>> cases{
        {"base64", noisy},
        {"base64", noisy + "QQ"},
        {"base64", "YWJj=YWJ"},
        {"base64", ""},
        {"quoted-printable", "a=3Db=\r\nc"},
        {"7bit", std::string(100000, 'x')},
    };
    for (const auto& [cte, body] : cases) {
        auto m =
            parse(crlf({"Content-Type: application/octet-stream", "Content-Transfer-Encoding: " + cte, ""}) + body);
        std::string pieces;
        std::size_t count = 0, largest = 0;
        m->root()->decode_body([&](std::string_view piece) {
            pieces += piece;
            ++count;
            largest = std::max(largest, piece.size());
        });
        EXPECT_EQ(pieces, m->root()->body()) << cte << " " << body.size();
        // The stored size has to be an upper bound for the decoded length, whatever the encoding.
        EXPECT_GE(m->root()->stored_size(), pieces.size()) << cte;
        // Selects the two large Base64 bodies. Four pieces of 48 KiB hold 196,608 bytes, less than
        // the 200,000 that were encoded, so a decode of that size takes more than four.
        if (cte == "base64" && body.size() > 100000) {
            EXPECT_GT(count, 4u);
            EXPECT_LE(largest, 48u * 1024);
        }
    }
}

// write gives str() in bounded pieces, also for a message with bare LF
// line ends, whose CR LF the writer makes become LF across piece ends.
TEST(MimeBody, WrittenInPiecesAsWhole)
{
    // A single line longer than three pieces of 64 KiB, so it has to be split in the middle.
    const std::string big(200001, 'y');
    const std::vector<std::pair<const char*, std::string>> cases{
        {"CR LF", crlf({"Subject: a", "Content-Type: text/plain", "", big, "end"})},
        {"bare LF", "Subject: a\nContent-Type: text/plain\n\n" + big + "\nend\n"},
        {"bare LF multipart", "Subject: b\nContent-Type: multipart/mixed; boundary=x\n\n--x\n\n" + big + "\n--x--\n"},
    };
    // An added field makes the writer write CR LF of its own; its length
    // moves that CR LF across the end of the first piece.
    for (std::size_t added = 65440; added < 65540; ++added)
        for (const auto& [label, text] : cases) {
            // Parsed afresh for each length, because the added field changes the message.
            auto m = parse(text);
            // The value has no blank to fold at, so each further z moves the line end by exactly
            // one byte.
            m->add_field("X-Added", std::string(added, 'z'));
            std::string pieces;
            std::size_t largest = 0;
            m->write([&](std::string_view piece) {
                pieces += piece;
                largest = std::max(largest, piece.size());
            });
            ASSERT_EQ(pieces, m->str()) << label << " " << added;
            EXPECT_LE(largest, 64u * 1024) << label;
            // Matches both bare LF labels. A CR left at the end of one piece, with its LF in the
            // next, would be found here.
            if (std::string(label).find("bare") != std::string::npos) {
                ASSERT_EQ(pieces.find('\r'), std::string::npos) << label << " " << added;
            }
        }
}

TEST(MimeBody, SetBodyAddsTransferEncodingAndKeepsType)
{
    auto m = parse(crlf({"Content-Type: application/octet-stream; name=x", "X-Other: 1", "", "raw"}));
    // The new body is stored as Base64. The missing encoding field goes after the existing ones,
    // and the type with its parameter is not touched.
    m->root()->set_body("hello");
    EXPECT_EQ(m->str(), crlf({"Content-Type: application/octet-stream; name=x", "X-Other: 1",
                              "Content-Transfer-Encoding: base64", ""}) +
                            "aGVsbG8=");
    EXPECT_EQ(m->root()->body(), "hello");
}

TEST(MimeBody, SetBodyReplacesReceivedEncoding)
{
    // The old quoted-printable field must give way, not stay beside the new one, or the Base64
    // text would be decoded wrongly.
    auto m = parse(crlf({"Content-Transfer-Encoding: quoted-printable", "", "a=3Db"}));
    m->root()->set_body("x");
    EXPECT_EQ(m->str(), crlf({"Content-Transfer-Encoding: base64", ""}) + "eA==");
}

TEST(MimeBody, SetTextLeavesOnlyTypeAndEncoding)
{
    auto m = parse(crlf({"Content-Type: multipart/mixed; boundary=b", "", "--b", "Content-Type: image/png",
                         "Content-Disposition: attachment; filename=a.png", "Content-ID: <a@b>", "X-Foo: bar", "",
                         "png", "--b--"}));
    auto e = test::entity(*m, "1.1");
    // Disposition, Content-ID and X-Foo described the image, so they go along with the old type.
    e->set_text("replaced");
    EXPECT_EQ(e->str(), crlf({"Content-Type: text/plain; charset=utf-8; format=flowed",
                              "Content-Transfer-Encoding: base64", ""}) +
                            "cmVwbGFjZWQ=");
    EXPECT_EQ(e->body(), "replaced");
}

TEST(MimeBody, RemoveEmptiesContainersUpTheTree)
{
    const std::string nested =
        crlf({"Content-Type: multipart/mixed; boundary=o", "", "--o", "Content-Type: multipart/mixed; boundary=i", "",
              "--i", "Content-Type: text/plain", "", "only", "--i--", "", "--o--"});
    auto m = parse(nested);
    // Removing the only leaf leaves the inner multipart empty, so that goes too. The root remains,
    // even without parts.
    test::entity(*m, "1.1.1")->remove();
    EXPECT_EQ(test::walk_ids(*m), std::vector<std::string>{"1"});
    EXPECT_TRUE(m->root()->has_no_parts());

    auto two = parse(crlf({"Content-Type: multipart/mixed; boundary=o", "", "--o", "", "a", "--o", "", "b", "--o--"}));
    // Identifiers follow position: once the first part is gone, the former 1.2 answers to 1.1 and
    // has to be looked up again.
    test::entity(*two, "1.1")->remove();
    EXPECT_EQ(test::walk_ids(*two), (std::vector<std::string>{"1", "1.1"}));
    EXPECT_EQ(test::entity(*two, "1.1")->body(), "b");
}

TEST(MimeBody, BodyEquals)
{
    const std::string base = crlf({"Subject: a", "Received: x", "Content-Type: multipart/mixed; boundary=b", "", "--b",
                                   "Content-Type: text/plain", "", "one", "--b", "X-Part: 1", "", "two", "--b--"});
    auto m = parse(base);
    // The second row differs in Subject, lacks Received and writes part field names in lower case,
    // yet counts as equal. A different part type, one changed letter in a body or a missing part
    // makes the messages unequal.
    struct {
        std::string text;
        bool equal;
    } cases[] = {
        {base, true},
        {crlf({"Subject: other", "Content-Type: multipart/mixed; boundary=b", "", "--b", "content-type: text/plain", "",
               "one", "--b", "x-part: 1", "", "two", "--b--"}),
         true},
        {crlf({"Subject: a", "Content-Type: multipart/mixed; boundary=b", "", "--b", "Content-Type: text/html", "",
               "one", "--b", "X-Part: 1", "", "two", "--b--"}),
         false},
        {crlf({"Subject: a", "Content-Type: multipart/mixed; boundary=b", "", "--b", "Content-Type: text/plain", "",
               "one", "--b", "X-Part: 1", "", "twO", "--b--"}),
         false},
        {crlf({"Subject: a", "Content-Type: multipart/mixed; boundary=b", "", "--b", "Content-Type: text/plain", "",
               "one", "--b--"}),
         false},
    };
    for (const auto& c : cases) {
        auto o = parse(c.text);
        EXPECT_EQ(m->body_equals(o.get()), c.equal) << c.text;
    }
    EXPECT_FALSE(m->body_equals(nullptr));
}

TEST(MimeSerialise, UnchangedMessageIsWrittenAsReceived)
{
    // Collects what a writer that rebuilds from parsed values could lose: odd spacing, an encoded
    // word, the quotes round the boundary, preamble and epilogue.
    const std::string text =
        crlf({"From: a@example.org", "Subject: =?ISO-8859-1?Q?a?=   odd   spacing",
              "Content-Type: multipart/mixed; boundary=\"b\"", "", "preamble", "--b",
              "Content-Type: text/plain; charset=us-ascii", "", "one", "--b", "Content-Type: message/rfc822", "",
              "Subject: inner", "", "inner body", "--b--", "epilogue"});
    auto m = parse(text);
    EXPECT_EQ(m->str(), text);
}

// A field's value as written when it was set (received fields go back as
// they came, see below).
std::string written_with_value(const std::string& name, const std::string& value)
{
    // The x is a placeholder. Setting the value makes the writer format the field instead of
    // repeating the received line.
    auto m = parse(name + ": x\r\n\r\n");
    (*m->fields().first)->set_value(value);
    return m->str();
}

TEST(MimeSerialise, LongFieldsAreFoldedAtBlanksOutsideQuotes)
{
    std::string value;
    // Twenty words and "end" make 133 characters, too many for one line of 76, so at least one
    // fold is certain.
    for (int i = 0; i < 20; ++i)
        value += "word" + std::to_string(i) + " ";
    value += "end";
    std::string out = written_with_value("X-Long", value);
    // every line is at most 76 characters unless it has no blank to fold at
    std::size_t start = 0;
    while (start < out.size()) {
        std::size_t nl = out.find("\r\n", start);
        EXPECT_LE(nl - start, 76u) << out;
        start = nl + 2;
    }
    // A fold inserts CR LF and a tab before the blank and keeps the blank. Parsing reduces the
    // whole run to one blank again, so the value survives.
    EXPECT_NE(out.find("\r\n\t "), std::string::npos) << out;
    // written again and parsed, the value is unchanged
    auto again = parse(out);
    EXPECT_EQ((*again->fields().first)->value(), value);

    // The blank inside the quotes is no place to fold, although the line reaches 99 characters by
    // the closing quote; the fold comes at the blank before "tail".
    std::string quoted = "\"" + std::string(90, 'a') + " b\" tail";
    EXPECT_EQ(written_with_value("X-Q", quoted), "X-Q: \"" + std::string(90, 'a') + " b\"\r\n\t tail\r\n\r\n");
    std::string unbreakable = std::string(100, 'x');
    EXPECT_EQ(written_with_value("X-U", unbreakable), "X-U: " + unbreakable + "\r\n\r\n");
}

using namespace std::string_literals;

TEST(MimeSerialise, ReceivedFieldsAreWrittenAsTheyCame)
{
    // folds, blanks, a missing space after the colon, long lines, NUL bytes
    const std::string text =
        crlf({"Subject: first", " \t second", "X-Long:" + std::string(100, 'x') + " y", "X-Nul: a\0b"s, "", "b"});
    auto m = parse(text);
    EXPECT_EQ((*m->fields().first)->value(), "first second");
    EXPECT_EQ(m->str(), text);
    // changed, a field is written from its value: unfolded, one line
    (*m->fields().first)->set_text("first second");
    // "Subject: first second" has 21 characters, so a CR as the 22nd proves that the old fold is
    // gone, even though the new text equals the old value.
    EXPECT_EQ(m->str().substr(0, 22), "Subject: first second\r");
}

TEST(MimeSerialise, NulBytesInValuesAreKept)
{
    const std::string text = crlf({"Subject: [spam]\0 buy now"s, "X-A: \0\0"s, "", "b"});
    auto m = parse(text);
    auto it = m->fields().first;
    // The blank after the colon is dropped, but the NUL neither ends the value nor counts as a
    // blank.
    EXPECT_EQ((*it)->value(), "[spam]\0 buy now"s);
    EXPECT_EQ((*it)->text(), "[spam]\0 buy now"s);
    ++it;
    // A value of nothing but NULs would come out empty if they were trimmed like blanks.
    EXPECT_EQ((*it)->value(), "\0\0"s);
    EXPECT_EQ(m->str(), text);
}

} // namespace
} // namespace qd::mime
