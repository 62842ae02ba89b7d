/*
 * Checks how header fields read as decoded text, as numbered text parts and as raw values, and
 * what a change writes back. Each test parses a small message built from CR LF lines, looks fields
 * up with `field` and compares strings, with `parts` flattening the text parts into one list. Two
 * rules run through the tests: reading must not alter the received bytes, and a change must leave
 * the neighbouring parts of the field as they were.
 */
#include "mime/message.h"
#include "mime/test_util.h"
#include <gtest/gtest.h>

namespace qd::mime {
namespace {

using test::crlf;
using test::parse;

// Walks the fields in order and returns the first whose lower-case name matches, so `lower_name`
// must itself be in lower case. The result is null when none matches, and the tests dereference it
// directly, so they ask only for fields their message has.
std::unique_ptr<field_t> field(message_t& m, const std::string& lower_name)
{
    for (auto r = m.fields(); r.first != r.second; ++r.first) {
        auto f = *r.first;
        if (f->lower_name() == lower_name)
            return f;
    }
    return nullptr;
}

// Writes each part as "id=text", so one comparison covers the order, the numbering and the
// decoding; a part without text shows as "id=".
std::vector<std::string> parts(const field_t& f)
{
    std::vector<std::string> out;
    f.for_each_text_part([&](const field_t::text_part_t& p) { out.push_back(p.id() + "=" + p.text()); });
    return out;
}

TEST(MimeFieldValue, TextPartsPerClass)
{
    // An id is the field's position in the header, a dot and the part's position in the field. Cc
    // is the third field: its group name is 3.1, the bare address m1@x is 3.2 with empty text, "M
    // Two" is 3.3 with its quotes, and the empty group is 3.4. Content-Type has no text parts but
    // still counts, so X-Mailer is 7.1.
    auto m = parse(crlf({
        "Subject: =?UTF-8?B?w6RiYw==?=",
        "To: A <a@x>, b@y, \"C D\" <c@z>",
        "Cc: team: m1@x, \"M Two\" <m2@x>;, empty:;",
        "From: =?ISO-8859-1?Q?J=F6rg?= <j@x>",
        "Sender: <s@x>",
        "Content-Type: text/plain; charset=\"utf-8\"",
        "X-Mailer: =?UTF-8?Q?caf=C3=A9?=",
        "",
        "b",
    }));
    // The literal is split because a hexadecimal escape takes in every hex digit after it, and
    // "bc" would join "\xa4".
    EXPECT_EQ(parts(*field(*m, "subject")), std::vector<std::string>{"1.1=\xc3\xa4"
                                                                     "bc"});
    EXPECT_EQ(parts(*field(*m, "to")), (std::vector<std::string>{"2.1=A", "2.2=", "2.3=\"C D\""}));
    EXPECT_EQ(parts(*field(*m, "cc")), (std::vector<std::string>{"3.1=team", "3.2=", "3.3=\"M Two\"", "3.4=empty"}));
    EXPECT_EQ(parts(*field(*m, "from")), std::vector<std::string>{"4.1=J\xc3\xb6rg"});
    EXPECT_EQ(parts(*field(*m, "sender")), std::vector<std::string>{"5.1="});
    EXPECT_TRUE(parts(*field(*m, "content-type")).empty());
    EXPECT_EQ(parts(*field(*m, "x-mailer")), std::vector<std::string>{"7.1=caf\xc3\xa9"});
    EXPECT_EQ(field(*m, "content-type")->text(), "text/plain; charset=\"utf-8\"");
    EXPECT_EQ(field(*m, "from")->text(), "J\xc3\xb6rg <j@x>");
}

TEST(MimeFieldValue, TypedValuesAfterTypedAccess)
{
    auto m = parse(crlf({"Content-Description: =?UTF-8?Q?Gr=C3=BC=C3=9Fe?=", "Content-Transfer-Encoding: Base64",
                         "Content-Disposition: attachment; filename=\"a \\\"b\\\".txt\"", "", "eA=="}));
    // The body, file name and field texts are read from one message in turn, so a typed read that
    // disturbed the stored field would show in the later `text` calls. The file name loses its
    // quotes and backslashes, while the field's text keeps them.
    auto e = m->root();
    EXPECT_EQ(e->body(), "x");
    EXPECT_EQ(e->filename(), "a \"b\".txt");
    EXPECT_EQ(field(*m, "content-description")->text(), "Gr\xc3\xbc\xc3\x9f"
                                                        "e");
    EXPECT_EQ(field(*m, "content-disposition")->text(), "attachment; filename=\"a \\\"b\\\".txt\"");
    // a group's name is a text part of its own
    auto g = parse(crlf({"To: =?UTF-8?B?w6Q=?=: x <a@b>;", "", ""}));
    auto to = field(*g, "to");
    // The group name has id 1.1 and the mailbox inside the group is left alone. The rewritten
    // value drops the blank that followed the colon.
    to->for_each_text_part([](const field_t::text_part_t& p) {
        if (p.id() == "1.1")
            p.set_text("Team");
    });
    EXPECT_EQ(to->value(), "Team:x <a@b>;");
}

TEST(MimeFieldValue, ChangingOneMailboxKeepsTheOthersAsReceived)
{
    auto m = parse(crlf({"To: First <a@x>,  b@y  , \"Third\"  <c@z>", "", "b"}));
    auto to = field(*m, "to");
    int n = 0;
    // Only the second mailbox gets a text. It had none, so its bare address gains angle brackets
    // and the name becomes an encoded word: the bytes 42 C3 A9 are "QsOp" in base64. The third
    // mailbox keeps its two blanks in `value`, while `text` shows one; the blanks around the
    // commas are made uniform.
    to->for_each_text_part([&](const field_t::text_part_t& p) {
        if (++n == 2)
            p.set_text("B\xc3\xa9");
    });
    EXPECT_EQ(to->value(), "First <a@x>, =?UTF8?B?QsOp?= <b@y>, \"Third\"  <c@z>");
    EXPECT_EQ(to->text(), "First <a@x>, B\xc3\xa9 <b@y>, \"Third\" <c@z>");
}

TEST(MimeFieldValue, UnchangedValuesKeepReceivedText)
{
    // Each line has a spelling that a rewrite would be likely to change: lower-case encoding
    // marks, a missing blank after a comma or semicolon, a tab, "BASE64" in capitals, a comment
    // after the date. The final comparison with `str` therefore fails if a typed read causes its
    // field to be written anew.
    const std::string text = crlf({
        "Subject: =?utf-8?b?w6Q=?=   x",
        "To: a@x,b@y",
        "Content-Type: text/plain;charset=us-ascii;  format=flowed",
        "Content-Disposition: attachment;\tfilename*=utf-8''%C3%A4.txt",
        "Content-Transfer-Encoding: BASE64",
        "Date: Mon, 21 Dec 2026 10:00:00 +0000 (UTC)",
        "",
        "YQ==",
    });
    auto m = parse(text);
    // typed reads convert values but keep their received text
    EXPECT_EQ(m->root()->body(), "a");
    EXPECT_EQ(m->root()->filename(), "\xc3\xa4.txt");
    EXPECT_EQ(m->root()->type(), "text");
    EXPECT_EQ(m->str(), text);
}

// The text of a Date field is the date written in one form: two-digit
// day, year and time fields where the value has fewer digits, the zone as
// its name or as a signed four-digit offset.
TEST(MimeFieldValue, DateTextInOneForm)
{
    // The third row has no weekday and gains "Mon", while its two-digit year stays "26". The
    // second row loses the comment after the offset.
    const struct {
        const char* value;
        const char* text;
    } cases[] = {
        {"Tue, 5 Jan 2027 01:02:03 -0500", "Tue, 05 Jan 2027 01:02:03 -0500"},
        {"Mon, 21 Dec 2026 10:00:00 +0000 (UTC)", "Mon, 21 Dec 2026 10:00:00 +0000"},
        {"21 Dec 26 23:59:59 GMT", "Mon, 21 Dec 26 23:59:59 GMT"},
        {"Fri, 1 Jan 1999 00:00:00 +0130", "Fri, 01 Jan 1999 00:00:00 +0130"},
    };
    for (const auto& c : cases) {
        auto m = parse(crlf({std::string("Date: ") + c.value, "", ""}));
        EXPECT_EQ(field(*m, "date")->text(), c.text) << c.value;
    }
}

TEST(MimeFieldValue, RegistryIgnoresCase)
{
    // The names differ from the usual spelling only in case and must still get their typed
    // reading: "to" splits into mailboxes, giving 2.1 for the name x.
    auto m = parse(crlf({"subject: =?UTF-8?B?w6Q=?=", "to: x <a@b>", "X-Other: =?UTF-8?B?w6Q=?=", "", ""}));
    EXPECT_EQ(field(*m, "subject")->text(), "\xc3\xa4");
    EXPECT_EQ(parts(*field(*m, "to")), std::vector<std::string>{"2.1=x"});
    EXPECT_EQ(field(*m, "x-other")->text(), "\xc3\xa4");
}

TEST(MimeFieldValue, SetValueAndSetText)
{
    auto m = parse(crlf({"Subject: old", "X-Raw: r", "", ""}));
    auto s = field(*m, "subject");
    // The value is set in encoded form and reads back decoded. When it is then read as a value,
    // the whole text "\xc3\xa4 b" stands in one encoded word, the plain " b" included. A text of
    // ASCII alone, set next, needs no encoded word.
    s->set_value("=?UTF-8?B?w6Q=?= b");
    EXPECT_EQ(s->text(), "\xc3\xa4 b");
    EXPECT_EQ(s->value(), "=?UTF8?B?w6QgYg==?=");
    s->set_text("plain new");
    EXPECT_EQ(s->value(), "plain new");
    m->add_field("Content-Type", "text/plain; name=\"a b.txt\"");
    EXPECT_EQ(field(*m, "content-type")->value(), "text/plain; name=\"a b.txt\"");
}

TEST(MimeFieldValue, NoTextCanStartANewHeaderLine)
{
    // The inputs cover CR LF, a lone LF, a lone CR and two other control characters, since any of
    // the line breaks could split a field. Each goes through `set_text` on an unstructured and a
    // structured field and through `add_field`, the last also with a break in the name.
    const char* hostile[] = {"a\r\nBcc: evil@x", "a\nBcc: evil@x", "a\rBcc: x", "tab\there", "nul\x01x"};
    for (const char* h : hostile) {
        auto m = parse(crlf({"Subject: s", "Content-ID: <a@b>", "", "body"}));
        field(*m, "subject")->set_text(h);
        field(*m, "content-id")->set_text(h);
        m->add_field("X-Added", h);
        m->add_field("X-Name\r\nBcc", "v");
        std::string out = m->str();
        // Adding 2 keeps the CR LF that ends the last field, so the check of the byte after each
        // CR covers that line too.
        std::string header = out.substr(0, out.find("\r\n\r\n") + 2);
        EXPECT_EQ(header.find("\nBcc"), std::string::npos) << out;
        for (std::size_t i = 0; i < header.size(); ++i) {
            if (header[i] == '\r') {
                EXPECT_EQ(header[i + 1], '\n') << out;
            }
            if (header[i] == '\n') {
                EXPECT_EQ(header[i - 1], '\r') << out;
            }
        }
        // Parsing the output again must find exactly four fields: Subject, Content-ID, X-Added and
        // the one added with a break in its name. A fifth would mean that some text had begun a
        // line of its own.
        auto again = parse(out);
        std::size_t fields = 0;
        for (auto r = again->fields(); r.first != r.second; ++r.first)
            ++fields;
        EXPECT_EQ(fields, 4u) << out;
    }
}

} // namespace
} // namespace qd::mime
