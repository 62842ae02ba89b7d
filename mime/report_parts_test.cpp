/*
 * Checks how report parts change a parsed message: a test parses a CRLF text, calls
 * add_attachment, add_summary or replace_with_summary, and then looks at the resulting tree.
 * Positions are dotted ids, so "1" is the top entity and "1.2" its second child; the list from
 * walk_ids pins the whole shape, and test::entity fetches one node for closer checks. Header
 * expectations go through names(), which makes field order part of what is tested. Some tests also
 * search the written text or parse it again.
 */
#include "mime/message.h"
#include "mime/test_util.h"
#include <gtest/gtest.h>

namespace qd::mime {
namespace {

using test::crlf;
using test::parse;

// Gives the header as "name: value" strings in field order. The callback returns false so that the
// iteration goes on to the next field.
std::vector<std::string> names(const entity_t& e)
{
    std::vector<std::string> out;
    e.for_each_field([&](const field_t& f) {
        out.push_back(f.name() + ": " + f.value());
        return false;
    });
    return out;
}

// Matches the parameter name in exact lower case and yields an empty string when there is none.
std::string boundary(const entity_t& e)
{
    std::string b;
    e.for_each_content_type_param([&](const std::string& n, const std::string& v) {
        if (n == "boundary")
            b = v;
        return false;
    });
    return b;
}

// Six fields, two of them content fields: wrapping moves those two into the child and leaves four
// at the top.
const std::string single =
    crlf({"From: a@example.org", "To: b@example.org", "Subject: s", "MIME-Version: 1.0",
          "Content-Type: text/plain; charset=us-ascii", "Content-Transfer-Encoding: 7bit", "", "hello"});

TEST(MimeReportParts, AddAttachmentToSinglePart)
{
    auto m = parse(single);
    m->add_attachment("application", "zip", "quarantine.zip", "PK\x03\x04");
    auto top = m->root();
    auto top_fields = names(*top);
    // 6 fields - 2 moved + 1 new Content-Type = 5. The existing MIME-Version stays at index 3 and
    // is not added twice.
    ASSERT_EQ(top_fields.size(), 5u);
    EXPECT_EQ(top_fields[3], "MIME-Version: 1.0");
    EXPECT_EQ(top_fields[4].rfind("Content-Type: multipart/mixed; boundary=", 0), 0u) << top_fields[4];
    EXPECT_EQ(test::walk_ids(*m), (std::vector<std::string>{"1", "1.1", "1.2"}));
    auto old = test::entity(*m, "1.1");
    EXPECT_EQ(names(*old), (std::vector<std::string>{"Content-Type: text/plain; charset=us-ascii",
                                                     "Content-Transfer-Encoding: 7bit"}));
    EXPECT_EQ(old->body(), "hello\r\n");
    auto att = test::entity(*m, "1.2");
    EXPECT_EQ(names(*att),
              (std::vector<std::string>{"Content-Type: application/zip", "Content-Transfer-Encoding: Base64",
                                        "Content-Disposition: attachment; filename=quarantine.zip",
                                        "Content-Description: Tavri attachment"}));
    // The part stores Base64 text, while body() gives the decoded bytes.
    EXPECT_EQ(att->body(), "PK\x03\x04");
    EXPECT_EQ(att->filename(), "quarantine.zip");
    std::string b = boundary(*top);
    // A generated boundary has 52 characters, within the 70 that MIME allows, and starts with four
    // hyphens.
    EXPECT_EQ(b.size(), 52u);
    EXPECT_EQ(b.substr(0, 4), "----");
    EXPECT_EQ(b.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_."),
              std::string::npos);
    // parsed again, the structure is the same
    auto again = parse(m->str());
    EXPECT_EQ(test::walk_ids(*again), (std::vector<std::string>{"1", "1.1", "1.2"}));
}

TEST(MimeReportParts, MessageWithoutMimeVersionGetsOne)
{
    auto m = parse(crlf({"From: a@example.org", "Subject: s", "", "plain old mail"}));
    m->add_attachment("application", "octet-stream", "x.bin", "x");
    auto f = names(*m->root());
    // Two original fields plus MIME-Version and Content-Type. MIME-Version is added before the
    // type is set, hence index 2.
    ASSERT_EQ(f.size(), 4u);
    EXPECT_EQ(f[2], "MIME-Version: 1.0");
    auto first = test::entity(*m, "1.1");
    // With no content field to move, the wrapped child has an empty header.
    EXPECT_FALSE(first->has_content_type());
    EXPECT_EQ(first->body(), "plain old mail\r\n");
}

TEST(MimeReportParts, AlreadyMixedOnlyAppends)
{
    // The type is compared without regard to case, so this top entity already counts as
    // multipart/mixed: nothing is wrapped, and its boundary and preamble stay.
    auto m = parse(crlf({"Content-Type: MULTIPART/Mixed; boundary=keep", "", "pre", "--keep", "", "a", "--keep--"}));
    m->add_attachment("application", "zip", "z.zip", "z");
    EXPECT_EQ(boundary(*m->root()), "keep");
    EXPECT_EQ(test::walk_ids(*m), (std::vector<std::string>{"1", "1.1", "1.2"}));
    EXPECT_NE(m->str().find("pre\r\n--keep\r\n"), std::string::npos);
}

TEST(MimeReportParts, EmptyMultipartChildIsDiscarded)
{
    auto m = parse(crlf({"Content-Type: multipart/alternative; boundary=x", "", ""}));
    m->add_attachment("application", "zip", "z.zip", "z");
    // The old multipart has neither parts nor body text, so it is dropped after wrapping and the
    // attachment becomes 1.1, not 1.2.
    EXPECT_EQ(test::walk_ids(*m), (std::vector<std::string>{"1", "1.1"}));
    EXPECT_EQ(test::entity(*m, "1.1")->filename(), "z.zip");
}

TEST(MimeReportParts, SummaryLayout)
{
    auto m = parse(crlf({"Subject: s", "Content-Type: multipart/alternative; boundary=alt", "", "--alt",
                         "Content-Type: text/plain", "", "t", "--alt", "Content-Type: text/html", "", "h", "--alt--"}));
    m->add_summary("report text", "<p>report</p>",
                   {{"<img1@quild>", "png", "logo.png", "iVBORw0KGgo="}, {"<img2@quild>", "gif", "b.gif", "R0lG"}});
    // The summary goes in front as 1.1: plain text is 1.1.1, and the related container 1.1.2 holds
    // the HTML followed by the two images. The original alternative moves to 1.2.
    EXPECT_EQ(test::walk_ids(*m), (std::vector<std::string>{"1", "1.1", "1.1.1", "1.1.2", "1.1.2.1", "1.1.2.2",
                                                            "1.1.2.3", "1.2", "1.2.1", "1.2.2"}));
    auto summary = test::entity(*m, "1.1");
    auto f = names(*summary);
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].rfind("Content-Type: multipart/alternative; boundary=", 0), 0u);
    EXPECT_EQ(f[1], "Content-Description: Tavri summary");
    EXPECT_EQ(names(*test::entity(*m, "1.1.1")), (std::vector<std::string>{"Content-Type: text/plain; charset=utf-8",
                                                                           "Content-Transfer-Encoding: Base64"}));
    EXPECT_EQ(test::entity(*m, "1.1.1")->body(), "report text");
    EXPECT_EQ(test::entity(*m, "1.1.2")->subtype(), "related");
    EXPECT_EQ(test::entity(*m, "1.1.2.1")->body(), "<p>report</p>");
    EXPECT_EQ(names(*test::entity(*m, "1.1.2.2")),
              (std::vector<std::string>{"Content-Type: image/png", "Content-Transfer-Encoding: base64",
                                        "Content-ID: <img1@quild>", "Content-Disposition: inline; filename=logo.png",
                                        "Content-Description: Tavri image"}));
    // Image data arrives already in Base64 and is written as given; encoding it again, as is done
    // for the text parts, would break this match.
    EXPECT_NE(m->str().find("\r\n\r\niVBORw0KGgo=\r\n"), std::string::npos);
    EXPECT_EQ(test::entity(*m, "1.2")->subtype(), "alternative");
    // every container has a boundary of its own
    EXPECT_NE(boundary(*m->root()), boundary(*summary));
    EXPECT_NE(boundary(*summary), boundary(*test::entity(*m, "1.1.2")));
}

TEST(MimeReportParts, ReplaceWithSummaryKeepsOnlyTheSummary)
{
    auto m = parse(crlf({"Subject: s", "Content-Type: multipart/mixed; boundary=b", "", "preamble", "--b", "", "a",
                         "--b", "", "b", "--b--", "epilogue"}));
    m->replace_with_summary("t", "<p>h</p>", {});
    // Without images the related container holds just the HTML part.
    EXPECT_EQ(test::walk_ids(*m), (std::vector<std::string>{"1", "1.1", "1.1.1", "1.1.2", "1.1.2.1"}));
    std::string out = m->str();
    // Replacing deletes the parts of an existing container but leaves the text around them.
    EXPECT_NE(out.find("preamble"), std::string::npos);
    EXPECT_NE(out.find("epilogue"), std::string::npos);
    auto single_part = parse(single);
    single_part->replace_with_summary("t", "h", {});
    auto f = names(*single_part->root());
    // The count is that of the attachment case: the content fields leave the top with the wrapped
    // child, which is then deleted.
    EXPECT_EQ(f.size(), 5u);
    EXPECT_EQ(test::walk_ids(*single_part), (std::vector<std::string>{"1", "1.1", "1.1.1", "1.1.2", "1.1.2.1"}));
}

TEST(MimeReportParts, SecondSummaryGoesFirst)
{
    auto m = parse(single);
    m->add_summary("first", "<p>1</p>", {});
    m->add_summary("second", "<p>2</p>", {});
    // The second call finds the top already mixed and only pushes in front, so the first summary
    // shifts to 1.2 and the original text to 1.3.
    EXPECT_EQ(test::entity(*m, "1.1.1")->body(), "second");
    EXPECT_EQ(test::entity(*m, "1.2.1")->body(), "first");
    EXPECT_EQ(test::entity(*m, "1.3")->body(), "hello\r\n");
}

TEST(MimeReportParts, ContentFieldsMoveInAnyCase)
{
    auto m = parse(crlf({"content-type: text/plain", "CONTENT-ID: <a@b>", "X-Content-Type-Options: nosniff",
                         "Content-Description: d", "", "x"}));
    m->add_attachment("application", "zip", "a.zip", "z");
    // The whole field name must match, so a name that merely contains "Content-Type" stays at the
    // top.
    EXPECT_EQ(names(*m->root())[0], "X-Content-Type-Options: nosniff");
    EXPECT_EQ(names(*test::entity(*m, "1.1")),
              (std::vector<std::string>{"content-type: text/plain", "CONTENT-ID: <a@b>", "Content-Description: d"}));
}

TEST(MimeReportParts, Utf8AttachmentNameIsEncoded)
{
    auto m = parse(single);
    m->add_attachment("application", "zip", "\xd0\xbe\xd1\x82\xd1\x87\xd0\xb5\xd1\x82 2026.zip", "z");
    std::string out = m->str();
    // A non-ASCII name is written in the RFC 2231 extended form: charset, empty language, then
    // percent-encoded bytes, with the space as %20.
    EXPECT_NE(out.find("filename*=utf8''%d0%be%d1%82%d1%87%d0%b5%d1%82%202026.zip"), std::string::npos) << out;
    auto again = parse(out);
    EXPECT_EQ(test::entity(*again, "1.2")->filename(), "\xd0\xbe\xd1\x82\xd1\x87\xd0\xb5\xd1\x82 2026.zip");
}

} // namespace
} // namespace qd::mime
