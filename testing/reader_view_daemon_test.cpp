// What a mail reader sees, the rules see: messages built to hide a part,
// a file name or a Subject from the filter go through the real daemon's
// spamd front end, and each reaches the verdict that its rules give for
// what readers show; a message past the parser's bounds takes the
// unchecked path (a processing error, EX_UNAVAILABLE). An unchanged part of
// a changed message comes back byte for byte.
#include "testing/front_end_test.h"
#include "testing/message_text.h"
#include "testing/test_rules.h"
#include "testing/wire_exchange.h"

#include <gtest/gtest.h>

namespace qd::standin {
namespace {

using namespace test_rules;

// The raw string keeps both backslashes, and the configuration's own string syntax reduces them to
// one, giving the expression \.exe$. It is anchored at the end, so "evil.exe." or a name with a
// trailing blank matches only if the daemon trims the name first, as two cases below require.
const std::string exe_attachment = R"(rule {
  condition { attachment_name_match { item: "\\.exe$" } }
  action { reject { description: "Executable attachment" } }
}
)";

// The bodies made by with_part() avoid "buy now", so the text rule leaves them to the attachment
// and Subject rules. The tag rule is there for the second test; its message still has to come back
// as not spam.
const std::string rules_text =
    rules({exe_attachment, buy_now_text, on_subject("spam", reject("Spam from the test")), tag_adds_field, pass});

// Each rule has its own description and the replies are compared whole, so a case passes only if
// the intended rule fired, not just because the message was rejected.
const std::string rejected_exe =
    "SPAMD/1.5 0 EX_OK\r\nSpam: true ; 1.00 / 0.00\r\nMessage: Executable attachment\r\n\r\n";
const std::string rejected_spam =
    "SPAMD/1.5 0 EX_OK\r\nSpam: true ; 1.00 / 0.00\r\nMessage: Spam from the test\r\n\r\n";
const std::string rejected_text = "SPAMD/1.5 0 EX_OK\r\nSpam: true ; 1.00 / 0.00\r\nMessage: Spam text\r\n\r\n";
const std::string clean = "SPAMD/1.5 0 EX_OK\r\nSpam: false ; 0.00 / 1.00\r\n\r\n";
// Neither spam nor clean: the two cases past a parser bound must end here, since a clean verdict
// would vouch for content that was not read.
const std::string unchecked = "SPAMD/1.5 69 EX_UNAVAILABLE\r\n";

// A multipart/mixed (boundary B) whose one part has `part_header`.
std::string with_part(const std::string& part_header, const std::string& subject = "hello")
{
    // `part_header` takes the place of one line, but it may hold CR LF and so bring several
    // fields; the cases with a second name or a second disposition rely on that. The text part in
    // front gives a reader something harmless to see.
    return lines({"From: a@client.test", "Subject: " + subject, "Content-Type: multipart/mixed; boundary=\"B\"", "",
                  "--B", "Content-Type: text/plain", "", "see attached", "--B", part_header, "", "MZ", "--B--"});
}

// The base class supplies start(), the port and the daemon; the cases here add only the rules and
// the way a message is sent.
class ReaderViewDaemon : public front_end_test_t<transport_t> {
protected:
    // googletest does not run the test body after a fatal failure in SetUp(), so no case talks to
    // a daemon that failed to start.
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(start("spamd", rules_text, "spamd_mail_max_level: 8\n")); }

    // CHECK asks for the verdict alone, so the reply is short and fixed. The second test uses
    // PROCESS instead, as it needs the message back.
    std::string check(const std::string& message)
    {
        return exchange_on(connect_loopback(port_), spamc_request("CHECK", message), {.half_close = true});
    }
};

TEST_P(ReaderViewDaemon, HiddenPartsAndNamesMeetTheirRules)
{
    // The header ends with the empty line, so the delimiters appended next begin the body.
    std::string empty_parts =
        lines({"From: a@client.test", "Subject: hello", "Content-Type: multipart/mixed; boundary=B", ""});
    // Each round adds a part with an empty header and an empty body, the cheapest way to use up
    // the limit of 1000 parts.
    for (int i = 0; i < 1000; ++i)
        empty_parts += "--B\r\n\r\n";
    // Comes after 1000 other parts, so it lies past the bound. The expected reply is "unchecked"
    // and not the attachment rule's rejection, because the name is not read.
    empty_parts += lines({"--B", "Content-Disposition: attachment; filename=\"evil.exe\"", "", "MZ", "--B--"});
    std::string many_fields = "From: a@client.test\r\n";
    // With From in front, 10001 fields precede the Subject, which puts it past the limit of 10000.
    for (int i = 0; i < 10000; ++i)
        many_fields += "X-F: " + std::to_string(i) + "\r\n";
    // This Subject would meet the "spam" rule if it were read, so the case shows that the bound
    // took effect.
    many_fields += "Subject: [spam] buy now\r\n\r\nbody\r\n";

    // Each row hides one thing from a strict parser. For example, "=?utf-8?Q?evil=2Eex?=e" breaks
    // the rule that an encoded word stands apart from other text, yet readers decode it: =2E is a
    // dot, and the glued e completes evil.exe. In the digest row the empty line after --D is an
    // empty part header; parts of a digest default to message/rfc822, so the lines after it are
    // the header of an inner message. The last row is the control and must stay clean.
    const struct {
        const char* name;
        std::string message;
        std::string reply;
    } cases[] = {
        {"attachment past 1000 parts", empty_parts, unchecked},
        {"Subject past 10000 header fields", many_fields, unchecked},
        {"boundary with a trailing blank",
         lines({"Subject: hello", "Content-Type: multipart/mixed; boundary=\"BND \"", "", "--BND",
                "Content-Disposition: attachment; filename=\"evil.exe\"", "", "MZ", "--BND--"}),
         rejected_exe},
        {"attachment in a message of a digest",
         lines({"Subject: hello", "Content-Type: multipart/digest; boundary=D", "", "--D", "", "Subject: inner",
                "Content-Type: multipart/mixed; boundary=I", "", "--I",
                "Content-Disposition: attachment; filename=evil.exe", "", "MZ", "--I--", "--D--"}),
         rejected_exe},
        {"encoded word glued to text",
         with_part("Content-Disposition: attachment; filename=\"=?utf-8?Q?evil=2Eex?=e\""), rejected_exe},
        {"encoded word in an unknown charset",
         with_part("Content-Disposition: attachment; filename=\"=?x-nosuch?B?ZXZpbC5leGU=?=\""), rejected_exe},
        {"named by Content-Type only", with_part("Content-Type: application/octet-stream; name=\"evil.exe\""),
         rejected_exe},
        {"disposition without a type", with_part("Content-Disposition: filename=\"evil.exe\""), rejected_exe},
        {"unknown disposition type", with_part("Content-Disposition: weird; filename=\"evil.exe\""), rejected_exe},
        {"Subject in an unknown charset", with_part("Content-Type: text/plain", "=?x-nosuch?Q?[spam]?= buy"),
         rejected_spam},
        {"Subject glued to text", with_part("Content-Type: text/plain", "=?utf-8?Q?=5Bspam?=] buy"), rejected_spam},
        {"attachment in a message/global",
         lines({"Subject: hello", "Content-Type: message/global", "", "Subject: inner",
                "Content-Type: multipart/mixed; boundary=I", "", "--I",
                "Content-Disposition: attachment; filename=evil.exe", "", "MZ", "--I--"}),
         rejected_exe},
        {"text in a message/partial",
         lines({"Subject: hello", "Content-Type: message/partial; id=\"p\"; number=1", "", "Subject: inner", "",
                "buy now"}),
         rejected_text},
        {"boundary behind a comment",
         lines({"Subject: hello", "Content-Type: multipart/mixed; boundary=(c)BND", "", "--BND",
                "Content-Type: text/plain", "", "see", "--BND", "Content-Disposition: attachment; filename=evil.exe",
                "", "MZ", "--BND--"}),
         rejected_exe},
        {"file name behind a comment", with_part("Content-Disposition: attachment; filename=(c)\"evil.exe\""),
         rejected_exe},
        {"file name with a trailing no-break space",
         with_part("Content-Disposition: attachment; filename=\"=?utf-8?Q?evil.exe=C2=A0?=\""), rejected_exe},
        {"file name with a trailing dot", with_part("Content-Disposition: attachment; filename=\"evil.exe.\""),
         rejected_exe},
        {"uuencoded file in the text",
         lines({"Subject: hello", "Content-Type: text/plain", "", "begin 644 evil.exe", "M35H`", "`", "end"}),
         rejected_exe},
        {"multipart without a boundary", lines({"Subject: hello", "Content-Type: multipart/mixed", "", "buy now"}),
         rejected_text},
        {"multipart whose boundary never appears",
         lines({"Subject: hello", "Content-Type: multipart/mixed; boundary=B", "", "buy now", "--C"}), rejected_text},
        {"multipart with a transfer encoding",
         lines({"Subject: hello", "Content-Type: multipart/mixed; boundary=B", "Content-Transfer-Encoding: base64", "",
                "YnV5IG5vdw=="}),
         rejected_text},
        {"a second name in the Content-Type",
         with_part("Content-Type: application/octet-stream; name=\"evil.exe\"\r\n"
                   "Content-Disposition: attachment; filename=\"report.pdf\""),
         rejected_exe},
        {"a second disposition",
         with_part("Content-Disposition: attachment; filename=\"report.pdf\"\r\n"
                   "Content-Disposition: attachment; filename=\"evil.exe\""),
         rejected_exe},
        {"nothing hidden", with_part("Content-Disposition: attachment; filename=\"report.pdf\""), clean},
    };
    // All rows share one daemon, each on a connection of its own, and a mismatch does not stop the
    // rows after it.
    for (const auto& c : cases)
        EXPECT_EQ(check(c.message), c.reply) << c.name;
    // Read after the loop, once both oversized messages were handled. Their replies are identical,
    // so only the log tells which bound stopped which message.
    const std::string log = daemon_->log();
    EXPECT_NE(log.find("mime: more than 1000 parts, the rest is not checked"), std::string::npos) << log;
    EXPECT_NE(log.find("mime: more than 10000 header fields, the rest is not checked"), std::string::npos) << log;
}

// A field added to a message with transport padding after its delimiters,
// with bare LF line ends: everything else comes back as it was sent.
TEST_P(ReaderViewDaemon, ChangedMessageKeepsEveryUnchangedByte)
{
    // The list holds C strings, and each round makes a std::string from one, so `eol` is an object
    // of its own and not a reference into the list.
    for (const std::string eol : {"\r\n", "\n"}) {
        // Ends after the last field without the empty line, which `body` brings instead. The split
        // marks the exact place where the added field is expected.
        const std::string head = lines(
            {"From: a@client.test", "Subject: [tag] hello", "Content-Type: multipart/mixed; boundary=\"B\""}, eol);
        // The tab and the blanks after the delimiters are legal padding, and the epilogue lies
        // outside any part. A daemon that rebuilt the message from its parsed parts would lose
        // such bytes.
        const std::string body = lines({"", "--B\t ", "Content-Type: text/plain", "", "one", "--B ",
                                        "Content-Type: text/plain", "", "two", "--B--  ", "epilogue"},
                                       eol);
        // The new field must use the line end of the message: a fixed CR LF would fail the bare LF
        // round.
        const std::string expected = head + "X-QuilD: tagged" + eol + body;
        // Content-length counts the changed message with its added field, so it is taken from
        // `expected` and not from what was sent.
        EXPECT_EQ(exchange_on(connect_loopback(port_), spamc_request("PROCESS", head + body), {.half_close = true}),
                  "SPAMD/1.5 0 EX_OK\r\nSpam: false ; 0.00 / 1.00\r\nContent-length: " +
                      std::to_string(expected.size()) + "\r\n\r\n" + expected)
            << (eol == "\n" ? "bare LF" : "CR LF");
    }
}

// One transport only, so each test runs once. The generator puts "reader" at the end of the test
// name in place of an index; googletest accepts only letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(Tcp, ReaderViewDaemon, ::testing::Values(transport_t{"reader", false}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace qd::standin
