// A delivery report read as readers read it: one part per header block,
// the report's own text kept for the body rules and written back as
// received.
#include "mime/delivery_status.h"
#include "mime/message.h"
#include "mime/test_util.h"
#include "net/test_log_capture.h"
#include <boost/system/system_error.hpp>
#include <mimetic/parser/itparser.h>
#include <gtest/gtest.h>

namespace qd::mime {
namespace {

using test::parse;

// The rows fix where blocks begin and end, and the single check before the loop fixes the bound.
// An empty text still gives one empty block, while an empty line at the very end adds none after
// it. With a bound of 1, a text of four blocks yields two: the extra one tells the caller that the
// bound was passed.
TEST(DeliveryStatus, BlocksEndAtEmptyLines)
{
    const struct {
        // Owned strings, because the split returns views into the text it is given, so the row has
        // to outlive them.
        std::string text;
        std::vector<std::string> blocks;
    } cases[] = {
        {"", {""}},
        {"A: 1\r\nB: 2", {"A: 1\r\nB: 2"}},
        {"A: 1\r\n\r\nB: 2\r\nC: 3\r\n", {"A: 1\r\n", "B: 2\r\nC: 3\r\n"}},
        {"A: 1\n\nB: 2\n", {"A: 1\n", "B: 2\n"}},
        // the empty line after a block is dropped, a further one is a block
        {"A: 1\r\n\r\n\r\nB: 2", {"A: 1\r\n", "", "B: 2"}},
        {"A: 1\r\n\r\n", {"A: 1\r\n"}},
        {"\r\nA: 1", {"", "A: 1"}},
        // a line of blanks, or a bare CR, ends no block
        {"A: 1\r\n \r\nB: 2\r\rC: 3", {"A: 1\r\n \r\nB: 2\r\rC: 3"}},
    };
    // the split stops one block past its bound
    EXPECT_EQ(delivery_status_blocks("A\r\n\r\nB\r\n\r\nC\r\n\r\nD", 1).size(), 2u);
    for (const auto& c : cases) {
        // The bound of 10 is above the block count of each row, so no row is cut short.
        const std::vector<std::string_view> got = delivery_status_blocks(c.text, 10);
        EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.blocks) << test::crlf({c.text});
    }
}

// "id: Name: text; ..." for every part, depth first, and the walk's error.
std::vector<std::string> parts_and_fields(message_t& m)
{
    // Filled from inside the walk, so the parts visited before a scan limit stay listed when the
    // walk throws.
    std::vector<std::string> out;
    try {
        m.for_each_entity(~0u, [&](const message_t::entity_ptr& e) {
            std::string line = e->id() + ":";
            e->for_each_field([&](const field_t& f) {
                // The text is the decoded, unfolded value: =?utf-8?Q?buy_now?= is listed as "buy
                // now", and a folded line is joined to the one before it.
                line += " " + f.name() + ": " + f.text() + ";";
                // False lets the loop go on to the next field; the rows with several fields in one
                // part depend on it.
                return false;
            });
            out.push_back(line);
        });
    } catch (const boost::system::system_error& e) {
        // The error text becomes the last entry, so a walk that was cut short can't compare equal
        // to a complete one.
        out.push_back(e.what());
    }
    return out;
}

// Holds no line end: test::crlf adds one per line, and the text built by hand in the last test
// adds its own.
const std::string bounce_head = "Content-Type: multipart/report; report-type=delivery-status; boundary=\"B\"";

// Each text is checked from both sides: the walk sees the blocks as parts, while the report's body
// and the written message keep the received bytes.
TEST(DeliveryStatus, EachBlockIsAPartOfItsFields)
{
    const struct {
        const char* label;
        std::string text;
        // Ids count blocks, not listed parts: in the second row the empty block takes 1.2 without
        // being listed, so the block after it is 1.3.
        std::vector<std::string> parts;
        // In the first row the text has no final CR LF, since the line end before --B-- belongs to
        // the delimiter.
        std::string report_text; // of the report, part 1.2 (else 1)
    } cases[] = {
        {"a bounce: the per-message block and one per recipient",
         test::crlf({bounce_head, "", "--B", "Content-Type: text/plain", "", "bounced", "--B",
                     "Content-Type: message/delivery-status", "", "Reporting-MTA: dns; mx.example", "",
                     "Final-Recipient: rfc822; a@example.test", "Action: failed", "Diagnostic-Code: smtp; 550 see",
                     " http://listed.test/", "", "Final-Recipient: rfc822; b@example.test", "--B--"}),
         {"1: Content-Type: multipart/report; report-type=\"delivery-status\"; boundary=\"B\";",
          "1.1: Content-Type: text/plain;", "1.2: Content-Type: message/delivery-status;",
          "1.2.1: Reporting-MTA: dns; mx.example;",
          "1.2.2: Final-Recipient: rfc822; a@example.test; Action: failed; Diagnostic-Code: smtp; 550 see "
          "http://listed.test/;",
          "1.2.3: Final-Recipient: rfc822; b@example.test;"},
         "Reporting-MTA: dns; mx.example\r\n\r\nFinal-Recipient: rfc822; a@example.test\r\nAction: failed\r\n"
         "Diagnostic-Code: smtp; 550 see\r\n http://listed.test/\r\n\r\nFinal-Recipient: rfc822; b@example.test"},
        {"a report as the whole message, encoded words in its fields, empty lines in a row",
         test::crlf({"Content-Type: Message/Delivery-Status", "", "X-Note: =?utf-8?Q?buy_now?=", "", "", "A: 1"}),
         {"1: Content-Type: Message/Delivery-Status;", "1.1: X-Note: buy now;", "1.3: A: 1;"},
         "X-Note: =?utf-8?Q?buy_now?=\r\n\r\n\r\nA: 1\r\n"},
        {"a block typed as a report holds one empty block",
         test::crlf({"Content-Type: message/delivery-status", "", "Content-Type: message/delivery-status", "", "A: 1"}),
         {"1: Content-Type: message/delivery-status;", "1.1: Content-Type: message/delivery-status;", "1.2: A: 1;"},
         "Content-Type: message/delivery-status\r\n\r\nA: 1\r\n"},
        {"a line that is no field ends a block's fields: the rest is its text",
         test::crlf({"Content-Type: message/delivery-status", "", "A: 1", "see http://listed.test/", "B: 2"}),
         {"1: Content-Type: message/delivery-status;", "1.1: A: 1;"},
         "A: 1\r\nsee http://listed.test/\r\nB: 2\r\n"},
    };
    for (const auto& c : cases) {
        auto m = parse(c.text);
        EXPECT_EQ(parts_and_fields(*m), c.parts) << c.label;
        // Only the bounce row lists more than three parts (six), and there the report is the
        // second child; in the other rows the message itself is the report.
        auto report = test::entity(*m, c.parts.size() > 3 ? "1.2" : "1");
        ASSERT_TRUE(report) << c.label;
        EXPECT_EQ(report->body(), c.report_text) << c.label;
        EXPECT_FALSE(report->has_no_parts()) << c.label;
        // Children written out besides the report's own text would show up here as doubled blocks.
        EXPECT_EQ(m->str(), c.text) << c.label;
        EXPECT_TRUE(m->body_equals(parse(m->str()).get())) << c.label;
    }
    // a block's text beside its fields is the block's body
    auto m = parse(test::crlf({"Content-Type: message/delivery-status", "", "A: 1", "see http://listed.test/"}));
    EXPECT_EQ(test::entity(*m, "1.1")->body(), "see http://listed.test/\r\n");
}

// The body comparison must notice a report whose text changed, and must still find two separate
// readings of the same text equal.
TEST(DeliveryStatus, ChangedReportTextIsADifferentBody)
{
    const std::string text =
        test::crlf({bounce_head, "", "--B", "Content-Type: message/delivery-status", "", "A: 1", "--B--"});
    auto changed = parse(text);
    test::entity(*changed, "1.1")->set_body("A: 1\r\n\r\nB: 2");
    EXPECT_FALSE(parse(text)->body_equals(changed.get()));
    EXPECT_TRUE(parse(text)->body_equals(parse(text).get()));
}

// With a bound of 1000 blocks, each report has 1000 / 2 + 1 = 501. The first fits; the second is
// split with 499 left, gives 500 blocks, and 501 + 500 passes the bound, so it gets no children
// and is marked cut.
TEST(DeliveryStatus, NumberOfBlocksIsBounded)
{
    std::string report;
    for (int i = 0; i < mimetic::max_entity_count / 2 + 1; ++i)
        report += "A: " + std::to_string(i) + "\r\n\r\n";
    const std::string part = "--B\r\nContent-Type: message/delivery-status\r\n\r\n" + report;
    const std::string text = bounce_head + "\r\n\r\n" + part + part + "--B--\r\n";
    // Created before the parse, so that a warning logged from then on is captured.
    net::testing::log_capture_t log;
    auto m = parse(text);
    // The four entries beside the 501 blocks are the message, the first report 1.1, the second
    // report 1.2 and the error text.
    const std::vector<std::string> parts = parts_and_fields(*m);
    // the first report's blocks, then the second report: past the bound,
    // it is not read, and the walk ends there
    ASSERT_EQ(parts.size(), std::size_t(mimetic::max_entity_count / 2 + 1) + 4) << ::testing::PrintToString(parts);
    EXPECT_EQ(parts[parts.size() - 2], "1.2: Content-Type: message/delivery-status;");
    EXPECT_EQ(parts.back(), "mime: Scan limit reached");
    // One warning for the whole message, not one per block left out.
    EXPECT_EQ(log.texts(cf_log_t::Warning),
              std::vector<std::string>{"mime: more than 1000 parts, the rest is not checked"});
    // The cut limits only what is read into parts; the second report is still written back in
    // full.
    EXPECT_EQ(m->str(), text);
}

} // namespace
} // namespace qd::mime
