// Every kind of message built to hide a part, a name or a link from the
// filter in a way mail readers still show it, through the real daemon with
// the embedded default configuration and the peers its rules ask (rbldnsd
// for the URL list, the stand-ins for the rest): each is refused ("URL
// listed"), repacked (its executable, or the whole message, goes into the
// quarantine archive) or takes the unchecked path, as the visible form
// would. One table, two front ends: spamd (the default rule set of the
// milter served there too, but for its client-address rules: the default
// spamd rule set reads only the Subject and the spam score) and milter
// behind a real Postfix, whose
// delivered mail shows the repack (miltertest cannot take a replaced
// body). Skipped without rbldnsd, and for milter without root, Postfix or
// swaks.
#include "testing/child_process.h"
#include "testing/default_milter_daemon.h"
#include "testing/message_text.h"
#include "testing/postfix_instance.h"
#include "testing/wire_exchange.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace qd::standin {
namespace {

using namespace std::chrono_literals;

enum class outcome_t { refused, repacked, unchecked, passed };

struct class_case_t {
    const char* name; // also the message's Subject
    std::string content_type;
    std::string body;
    outcome_t outcome;
};

// The body of a multipart/mixed (boundary B): a text part, then one part
// of `header` holding "MZ".
std::string with_part(const std::string& header)
{
    return lines({"--B", "Content-Type: text/plain", "", "see attached", "--B", header, "", "MZ", "--B--"});
}

const std::string mixed = "multipart/mixed; boundary=\"B\"";
const std::string listed_link = "see http://listed.test/ now";
const std::string listed_href = "<a href=\"http://listed.test/\">x</a>";

// Numbered by the kind of hiding; the name says how it hides.
const std::vector<class_case_t> class_cases = {
    // 1: every message subtype holds a message; a delivery report its blocks
    {"1 exe in a message/global", mixed,
     lines({"--B", "Content-Type: message/global", "", "Subject: inner", "Content-Type: multipart/mixed; boundary=I",
            "", "--I", "Content-Disposition: attachment; filename=evil.exe", "", "MZ", "--I--", "--B--"}),
     outcome_t::repacked},
    {"1 link in a message/x-anything", "message/x-anything", lines({"Subject: inner", "", listed_link}),
     outcome_t::refused},
    {"1 link in a bounce's delivery report", "multipart/report; report-type=delivery-status; boundary=B",
     lines({"--B", "Content-Type: text/plain", "", "bounced", "--B", "Content-Type: message/delivery-status", "",
            "Reporting-MTA: dns; mx.example.test", "", "Final-Recipient: rfc822; a@example.test", "Action: failed",
            "Diagnostic-Code: smtp; 550 " + listed_link, "--B--"}),
     outcome_t::refused},
    // 2: hosts that map short, written long
    {"2 host padded with soft hyphens", "text/plain; charset=utf-8",
     "see http://list" + repeated("\xc2\xad", 58) + "ed.test/\r\n", outcome_t::refused},
    {"2 host too long once mapped", "text/plain; charset=utf-8",
     "see http://" + repeated("\xc3\xa4", 64) + ".test/\r\n", outcome_t::unchecked},
    // 3: comments in parameters
    {"3 boundary behind a comment", "multipart/mixed; boundary=(c)B",
     with_part("Content-Disposition: attachment; filename=evil.exe"), outcome_t::repacked},
    {"3 file name behind a comment", mixed, with_part("Content-Disposition: attachment; filename=(c)\"evil.exe\""),
     outcome_t::repacked},
    {"3 charset behind a comment", mixed,
     lines({"--B", "Content-Type: text/plain; charset=utf-16le (c)", "Content-Transfer-Encoding: base64", "",
            "cwBlAGUAIABoAHQAdABwADoALwAvAGwAaQBzAHQAZQBkAC4AdABlAHMAdAAvACAAbgBvAHcA", "--B--"}),
     outcome_t::refused},
    // 4: names a reader saves as .exe
    {"4 name with a trailing no-break space", mixed,
     with_part("Content-Disposition: attachment; filename=\"=?utf-8?Q?evil.exe=C2=A0?=\""), outcome_t::repacked},
    {"4 name with a trailing dot", mixed, with_part("Content-Disposition: attachment; filename=\"evil.exe.\""),
     outcome_t::repacked},
    // 6: nested past the parser's bound (and past the walk's 8 levels)
    {"6 nested 140 levels", "message/rfc822",
     repeated("Content-Type: message/rfc822\r\n\r\n", 139) + "Content-Type: text/plain\r\n\r\nhello\r\n",
     outcome_t::unchecked},
    // 7: hrefs a browser opens
    {"7 href without slashes", "text/html", "<a href=\"http:listed.test/x\">x</a>\r\n", outcome_t::refused},
    {"7 protocol-relative href", "text/html", "<a href=//listed.test/x>x</a>\r\n", outcome_t::refused},
    // 8: uuencoded files in the text
    {"8 uuencoded exe", "text/plain", lines({"see below", "begin 644 evil.exe", "M35H`", "`", "end"}),
     outcome_t::repacked},
    // 9: multiparts without delimiters
    {"9 multipart without a boundary", "multipart/mixed", lines({listed_link}), outcome_t::refused},
    {"9 boundary that never appears", mixed, lines({listed_link, "--C"}), outcome_t::refused},
    // 10: parts with two names
    {"10 a second name in the Content-Type", mixed,
     with_part("Content-Type: application/octet-stream; name=\"evil.exe\"\r\n"
               "Content-Disposition: attachment; filename=\"report.pdf\""),
     outcome_t::repacked},
    {"10 a second disposition", mixed,
     with_part("Content-Disposition: attachment; filename=\"report.pdf\"\r\n"
               "Content-Disposition: attachment; filename=\"evil.exe\""),
     outcome_t::repacked},
    // 11: charsets and byte-order marks a browser honours
    {"11 HTML labelled iso-10646-ucs-2", "text/html; charset=iso-10646-ucs-2", utf16le(listed_href),
     outcome_t::refused},
    {"11 byte-order mark over the label", "text/html; charset=iso-8859-1", "\xff\xfe" + utf16le(listed_href),
     outcome_t::refused},
    {"nothing hidden", mixed, with_part("Content-Disposition: attachment; filename=\"report.pdf\""), outcome_t::passed},
};

void PrintTo(const class_case_t& c, std::ostream* os) { *os << c.name; }

std::string message_of(const class_case_t& c)
{
    return "From: a@client.test\r\nTo: rcpt@example.test\r\nSubject: " + std::string(c.name) +
           "\r\nMIME-Version: 1.0\r\nContent-Type: " + c.content_type + "\r\n\r\n" + c.body;
}

std::string case_name(const ::testing::TestParamInfo<class_case_t>& info)
{
    std::string name;
    for (const char c : std::string(info.param.name))
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

// A repacked message carries the quarantine archive, and the executable's
// bytes ("MZ", or its uuencoded line) are no longer a line of it.
void expect_repacked(const std::string& mail, const std::string& what)
{
    EXPECT_NE(mail.find("quarantine.zip"), std::string::npos) << what << "\n" << mail;
    for (const char* line : {"\nMZ\r\n", "\nMZ\n", "\nM35H`\r\n", "\nM35H`\n"})
        EXPECT_EQ(mail.find(line), std::string::npos) << what << "\n" << mail;
}

// The daemon with the default configuration: its milter listener, and a
// spamd listener of its own serving the milter's rule set.
class default_daemon_t {
public:
    bool start()
    {
        if (!peers_.start_block_lists())
            return false;
        const bool started = peers_.start([this](qz::QuilDConfig& config) {
            auto* ip = config.mutable_spamd_socket()->add_socket()->mutable_ip();
            ip->set_address("127.0.0.1");
            ip->set_port(spamd_port_);
            // without the client-address rules: spamd carries no client
            // address, so they would stay undecided
            qz::RuleSet& rules = *config.mutable_spamd_rule_set();
            rules = config.milter_rule_set();
            auto* list = rules.mutable_rule();
            list->erase(std::remove_if(list->begin(), list->end(),
                                       [](const qz::Rule& rule) {
                                           return std::any_of(rule.condition().begin(), rule.condition().end(),
                                                              [](const qz::RuleCondition& c) {
                                                                  return c.has_src_ip_lookup() ||
                                                                         c.has_src_ip_dnsxl_in_list();
                                                              });
                                       }),
                        list->end());
        });
        return started && peers_.daemon().wait_tcp(spamd_port_);
    }
    const std::string& why() const { return peers_.why(); }
    std::string log() const { return peers_.log(); }
    unsigned short milter_port() const { return peers_.port(); }
    unsigned short spamd_port() const { return spamd_port_; }
    daemon_under_test_t& daemon() { return peers_.daemon(); }

private:
    default_milter_daemon_t peers_{"classes"};
    const reserved_port_t spamd_port_;
};

class ReaderClassesSpamd : public ::testing::TestWithParam<class_case_t> {
protected:
    static void SetUpTestSuite()
    {
        skip_why_.clear();
        daemon_ = std::make_unique<default_daemon_t>();
        if (!daemon_->start())
            skip_why_ = daemon_->why().empty() ? "the daemon did not start: " + daemon_->log() : daemon_->why();
    }
    static void TearDownTestSuite() { daemon_.reset(); }
    void SetUp() override
    {
        if (!skip_why_.empty())
            GTEST_SKIP() << skip_why_;
    }

    static std::unique_ptr<default_daemon_t> daemon_;
    static std::string skip_why_;
};

std::unique_ptr<default_daemon_t> ReaderClassesSpamd::daemon_;
std::string ReaderClassesSpamd::skip_why_;

TEST_P(ReaderClassesSpamd, RefusedRepackedOrUnchecked)
{
    const class_case_t& c = GetParam();
    const std::string message = message_of(c);
    const std::string reply =
        exchange_on(connect_loopback(daemon_->spamd_port()), spamc_request("PROCESS", message), {.half_close = true});
    const std::string context = reply + "\n" + daemon_->log();
    switch (c.outcome) {
    case outcome_t::refused:
        EXPECT_EQ(reply.rfind("SPAMD/1.5 0 EX_OK\r\nSpam: true ; 1.00 / 0.00\r\nMessage: URL listed\r\n", 0), 0u)
            << context;
        break;
    case outcome_t::repacked:
        EXPECT_EQ(reply.rfind("SPAMD/1.5 0 EX_OK\r\nSpam: false ; 0.00 / 1.00\r\nContent-length: ", 0), 0u) << context;
        expect_repacked(reply, c.name);
        break;
    case outcome_t::unchecked:
        EXPECT_EQ(reply, "SPAMD/1.5 69 EX_UNAVAILABLE\r\n") << context;
        break;
    case outcome_t::passed:
        EXPECT_EQ(reply, "SPAMD/1.5 0 EX_OK\r\nSpam: false ; 0.00 / 1.00\r\nContent-length: " +
                             std::to_string(message.size()) + "\r\n\r\n" + message)
            << context;
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(DefaultConfiguration, ReaderClassesSpamd, ::testing::ValuesIn(class_cases), case_name);

const char* const swaks_path = "/usr/bin/swaks";

// The same daemon behind a private Postfix: swaks sends each message, the
// delivered mail is read back from the maildir.
class ReaderClassesPostfix : public ReaderClassesSpamd {
protected:
    static void SetUpTestSuite()
    {
        skip_why_.clear();
        if (::geteuid() != 0) {
            skip_why_ = "Postfix needs root";
            return;
        }
        for (const char* tool : {master_path, swaks_path})
            if (::access(tool, X_OK) != 0) {
                skip_why_ = std::string(tool) + " is not installed";
                return;
            }
        ReaderClassesSpamd::SetUpTestSuite();
        if (!skip_why_.empty())
            return;
        postfix_ = std::make_unique<postfix_t>(boost::filesystem::path(daemon_->daemon().directory()) / "postfix",
                                               smtp_port_, daemon_->milter_port());
        const child_result_t master = postfix_->start();
        if (master.status != 0)
            skip_why_ = "Postfix did not start: " + master.out;
    }
    static void TearDownTestSuite()
    {
        postfix_.reset();
        ReaderClassesSpamd::TearDownTestSuite();
    }

    // swaks's transcript of one message.
    static std::string swaks(const std::string& text)
    {
        const std::string path = daemon_->daemon().directory() + "/swaks.eml";
        write_file(path, text);
        return run_child({swaks_path, "--server", "127.0.0.1:" + std::to_string(postfix_->port()), "--helo",
                          "client.test", "--from", "a@client.test", "--to", "rcpt@example.test", "--timeout", "20",
                          "--data", "@" + path},
                         child_options_t().merged().with_timeout(30s))
            .out;
    }

    // The delivered mail whose Subject is `subject`, or none within the
    // wait.
    static std::string delivered(const std::string& subject)
    {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        do {
            for (const std::string& mail : postfix_->delivered(delivered_ + 1, 200ms))
                if (mail.find("\nSubject: " + subject + "\n") != std::string::npos) {
                    ++delivered_;
                    return mail;
                }
        } while (std::chrono::steady_clock::now() < deadline);
        return std::string();
    }

    static inline const reserved_port_t smtp_port_;
    static inline std::unique_ptr<postfix_t> postfix_;
    static inline std::size_t delivered_ = 0;
};

TEST_P(ReaderClassesPostfix, RefusedRepackedOrUnchecked)
{
    const class_case_t& c = GetParam();
    const std::string transcript = swaks(message_of(c));
    const std::string context = transcript + "\nmaillog:\n" + postfix_->maillog() + "\ndaemon:\n" + daemon_->log();
    switch (c.outcome) {
    case outcome_t::refused:
        EXPECT_NE(transcript.find("\n<** 541 5.7.0 URL listed\n"), std::string::npos) << context;
        break;
    case outcome_t::repacked:
        ASSERT_NE(transcript.find("\n<-  250 2.0.0 Ok: queued as "), std::string::npos) << context;
        expect_repacked(delivered(c.name), c.name);
        break;
    case outcome_t::unchecked:
        EXPECT_NE(transcript.find("\n<** 451 4.7.0 "), std::string::npos) << context;
        break;
    case outcome_t::passed:
        ASSERT_NE(transcript.find("\n<-  250 2.0.0 Ok: queued as "), std::string::npos) << context;
        EXPECT_NE(delivered(c.name).find("filename=\"report.pdf\""), std::string::npos) << context;
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(DefaultConfiguration, ReaderClassesPostfix, ::testing::ValuesIn(class_cases), case_name);

} // namespace
} // namespace qd::standin
