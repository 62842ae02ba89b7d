// The attachment-name condition sees every name a reader shows a part
// under, and each as a reader saves it.
#include "rules/conditions/conditions.h"
#include "rules/test_messages.h"

#include <boost/asio/io_service.hpp>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

namespace qd::rules::conditions {
namespace {

using rules::testing::parse;

// Says whether the pattern \.exe$ matches some part of the message. The pattern is anchored at the
// end, so a single blank or dot left after the extension would make it miss. The answer is read
// directly because this condition is evaluated synchronously, here without a prefilter.
bool exe_named(const std::string& message)
{
    qz::RuleCondition condition;
    // Protobuf text consumes one of the two backslashes, so the regex gets a single one before the
    // dot.
    google::protobuf::TextFormat::ParseFromString(R"(attachment_name_match { item: "\\.exe$" })", &condition);
    match_set_t set;
    return *evaluate_attachment_name_match(condition, *parse(message), set, 8).value;
}

// Joins the header lines, an empty separator line and the body, ending each with CRLF. The default
// body is just something that is not empty.
std::string part(std::initializer_list<std::string> header, const std::string& body = "MZ")
{
    std::vector<std::string> lines(header);
    lines.push_back("");
    lines.push_back(body);
    std::string out;
    for (const auto& l : lines)
        out += l + "\r\n";
    return out;
}

TEST(AttachmentNames, EveryNameAsAReaderSavesIt)
{
    // The cases fall into four groups: endings that saving a file strips, several names for one
    // part, names inside uuencoded text, and near misses expected to be false. The near misses
    // show that only trailing characters are dropped and that a uuencoded file needs a "begin" at
    // a line start, a mode of more than two digits and a part shown as text.
    const struct {
        const char* label;
        std::string message;
        bool exe;
    } cases[] = {
        {"a trailing no-break space",
         part({"Content-Disposition: attachment; filename=\"=?utf-8?Q?evil.exe=C2=A0?=\""}), true},
        {"a trailing ideographic space", part({"Content-Disposition: attachment; filename*=utf-8''evil.exe%E3%80%80"}),
         true},
        {"an encoded blank", part({"Content-Disposition: attachment; filename=\"=?utf-8?Q?evil.exe=20?=\""}), true},
        {"a vertical tab", part({"Content-Disposition: attachment; filename=\"=?utf-8?Q?evil.exe=0B?=\""}), true},
        {"trailing dots", part({"Content-Disposition: attachment; filename=\"evil.exe..\""}), true},
        {"a dot and a blank", part({"Content-Disposition: attachment; filename=\"evil.exe. \""}), true},
        {"a comment before the quote", part({"Content-Disposition: attachment; filename=(c)\"evil.exe\""}), true},
        {"a comment after the value", part({"Content-Disposition: attachment; filename=evil.exe (c)"}), true},
        {"the Content-Type name differs",
         part({"Content-Type: application/octet-stream; name=\"evil.exe\"",
               "Content-Disposition: attachment; filename=\"report.pdf\""}),
         true},
        {"a second disposition",
         part({"Content-Disposition: attachment; filename=\"report.pdf\"",
               "Content-Disposition: attachment; filename=\"evil.exe\""}),
         true},
        {"a second file name in one disposition",
         part({"Content-Disposition: attachment; filename=\"report.pdf\"; filename=\"evil.exe\""}), true},
        {"a uuencoded file", part({"Content-Type: text/plain"}, "see below\r\nbegin 644 evil.exe\r\nM35H`\r\n`\r\nend"),
         true},
        {"a uuencoded file in a part without type", part({"Subject: x"}, "begin 0755 evil.exe  \r\nend"), true},
        {"a uuencoded file in a bounce's report",
         part({"Content-Type: message/delivery-status"}, "Action: failed\r\n\r\nbegin 644 evil.exe\r\nend"), true},
        {"uuencoded in a part no reader shows as text",
         part({"Content-Type: application/octet-stream"}, "begin 644 evil.exe\r\nend"), false},
        {"uuencoded, not at a line start", part({"Content-Type: text/plain"}, "say begin 644 evil.exe\r\nend"), false},
        {"uuencoded with a mode of two digits", part({"Content-Type: text/plain"}, "begin 64 evil.exe\r\nend"), false},
        {"a name that only starts like one", part({"Content-Disposition: attachment; filename=\"evil.exe.txt\""}),
         false},
        {"a blank inside the name", part({"Content-Disposition: attachment; filename=\"evil.exe x\""}), false},
    };
    // The label names the failing case, since the messages differ only in small details.
    for (const auto& c : cases)
        EXPECT_EQ(exe_named(c.message), c.exe) << c.label;
}

// A bounce's delivery report is read as its header blocks: the part-header
// condition tests the fields of each, under the block's own id.
TEST(PartHeaders, FieldsOfADeliveryReport)
{
    // The root is 1, the text part 1.1 and the delivery report 1.2. Its two blocks, parted by an
    // empty line, become 1.2.1 and 1.2.2, and Diagnostic-Code sits in the second.
    auto message = parse("Content-Type: multipart/report; report-type=delivery-status; boundary=B\r\n\r\n"
                         "--B\r\nContent-Type: text/plain\r\n\r\nbounced\r\n"
                         "--B\r\nContent-Type: message/delivery-status\r\n\r\n"
                         "Reporting-MTA: dns; mx.example.test\r\n\r\n"
                         "Final-Recipient: rfc822; a@example.test\r\nDiagnostic-Code: smtp; 550 buy now\r\n"
                         "--B--\r\n");
    qz::RuleCondition condition;
    // The name is written in lower case because the condition tests each field as its lower-case
    // name, a colon, a blank and the text.
    google::protobuf::TextFormat::ParseFromString(R"(body_part_header_match { item: "^diagnostic-code: .*buy now" })",
                                                  &condition);
    boost::asio::io_service io;
    match_set_t set;
    auto result = evaluate_body_part_header_match(io, condition, *message, set, 8);
    bool answer = false;
    // This only queues the callback. A null exception pointer means success, so an error cannot
    // pass for a match.
    result.task->start([&](const std::exception_ptr& e, bool v) { answer = !e && v; });
    // Delivers the queued answer; before this call answer is still false.
    io.run();
    EXPECT_TRUE(answer);
    EXPECT_TRUE(set.find("1.2.2"));
    // The hit is recorded for the block alone, not for the report that contains it.
    EXPECT_FALSE(set.find("1.2"));
}

} // namespace
} // namespace qd::rules::conditions
