// Repacked mail as a real Postfix delivers it, for every repack reason and
// password kind: the daemon's milter behind Postfix, with the scanning
// agent stand-in (threats), the anti-spam stand-in (spam score) and a
// signed URL-category directory of the test writer behind the daemon. One
// SMTP session sends a table of messages; each delivered message is read
// by Python's email package, its report checked for the reason, layout and
// password texts as the templates render them in each configured language
// (plain text and HTML), and its archive opened by unzip and 7z with the
// right password, no password and a wrong one.
// Skipped when not root or when postfix, python3 or unzip are missing.
#include "testing/child_process.h"
#include "testing/daemon_under_test.h"
#include "testing/ostrel_under_test.h"
#include "testing/postfix_instance.h"
#include "testing/test_files.h"
#include "testing/test_rules.h"
#include "testing/ulm_standin_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

namespace qd::standin {
namespace {

using namespace std::chrono_literals;
using namespace test_rules;

const char* const python_path = "/usr/bin/python3";
const char* const unzip_path = "/usr/bin/unzip";
const char* const sevenzip_path = "/usr/bin/7z";
const std::string session_tool = QD_SOURCE_DIR "/testing/smtp_session.py";
const std::string inspect_tool = QD_SOURCE_DIR "/repack/repack_check.py";

// One line of the report as templates/server/<language>/plain.tpl renders
// it; html.tpl has the same text in a paragraph.
struct rendered_t {
    const char* en;
    const char* de;
};

const rendered_t threat_reason{"Reason: a threat was found in it.", "Grund: Darin wurde eine Bedrohung gefunden."};
const rendered_t url_reason{"Reason: it links to a web site of a blocked category.",
                            "Grund: Sie verweist auf eine Website einer gesperrten Kategorie."};
const rendered_t spam_reason{"Reason: it looks like spam.", "Grund: Sie sieht nach Spam aus."};
const rendered_t custom_reason{"Reason: a filtering rule asked for it.", "Grund: Eine Filterregel hat es verlangt."};
const rendered_t* const reasons[] = {&threat_reason, &url_reason, &spam_reason, &custom_reason};

const rendered_t parts_layout{"These attachments were moved into the attached archive quarantine.zip:",
                              "Diese Anh\xc3\xa4nge wurden in das angeh\xc3\xa4ngte Archiv quarantine.zip verschoben:"};
const rendered_t whole_layout{
    "The original message was moved into the attached archive quarantine.zip as original_message.eml.",
    "Die urspr\xc3\xbcngliche Nachricht liegt als original_message.eml im angeh\xc3\xa4ngten Archiv quarantine.zip."};

const rendered_t protected_archive{
    "The archive is protected by a password; ask your administrator for it.",
    "Das Archiv ist durch ein Passwort gesch\xc3\xbctzt; Ihr Administrator nennt es Ihnen."};
const rendered_t plain_archive{"The archive has no password. Open it only if you trust the sender.",
                               "Das Archiv hat kein Passwort. \xc3\x96"
                               "ffnen Sie es nur, wenn Sie dem Absender vertrauen."};
// Only HMAC passwords come with a quarantine id.
const rendered_t quarantine_id{"Quarantine id: ", "Quarant\xc3\xa4ne-Nummer: "};

// An attempt to open the archives: with `password` (none when unset).
struct attempt_t {
    std::optional<std::string> password;
    bool opens;
};

struct password_kind_t {
    const char* name;
    const char* config;   // the configuration's repack_password
    bool english, german; // the report languages configured with it
    const rendered_t* archive_text;
    std::vector<attempt_t> attempts;
};

const password_kind_t password_kinds[] = {
    {"None", "repack_password { type: NONE }", true, true, &plain_archive, {{std::nullopt, true}}},
    {"Plain",
     "repack_password { type: PLAIN password: \"open s3same\" }",
     false,
     true,
     &protected_archive,
     {{"open s3same", true}, {std::nullopt, false}, {"open sesame", false}}},
    // An empty password still encrypts: unzip -P "" opens it (7z's empty
    // -p is the same password, so no attempt without one).
    {"EmptyPlain",
     "repack_password { type: PLAIN password: \"\" }",
     true,
     false,
     &protected_archive,
     {{"", true}, {"x", false}}},
};

void PrintTo(const password_kind_t& kind, std::ostream* out) { *out << kind.name; }

// Every reason has its rule; none of them ends the rule list, so that one
// message may match several.
std::string config_text(const password_kind_t& kind, unsigned short milter_port, const std::string& kuv_dir)
{
    std::string languages = "report_languages {";
    if (kind.english)
        languages += " item: \"en\"";
    if (kind.german)
        languages += " item: \"de\"";
    return std::string("log_level: LOG_LEVEL_DEBUG\n") + "templates_dir: \"" QD_SOURCE_DIR "/templates\"\n" +
           languages + " }\n" + kind.config + "\n" + "milter_mail_max_level: 8\n" + "kuv_dir: \"" + kuv_dir + "\"\n" +
           rule_set("milter_rule_set",
                    {"rule { condition { threat_category_in_list { item: KE_KNOWN_VIRUS } } "
                     "action { repack_as_match {} } }\n",
                     "rule { condition { url_category_in_list { item: UC_ADULT_CONTENT } } "
                     "action { repack_as_match {} } }\n",
                     "rule { condition { total_spam_score_gt: 0.7 } action { repack_as_match {} } }\n",
                     R"(rule { condition { attachment_name_match { item: "\\.exe$" } } action { repack_as_match {} } })"
                     "\n",
                     pass}) +
           daemon_under_test_t::listener_text("milter_socket", milter_port);
}

// A message (after its From, To and X-Row fields) with a text part and
// one attachment.
std::string with_attachment(const std::string& fields, const std::string& name, const std::string& content)
{
    return fields +
           "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
           "--b\r\nContent-Type: text/plain\r\n\r\nsee the attachment\r\n"
           "--b\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"" +
           name + "\"\r\n\r\n" + content + "\r\n--b--\r\n";
}

const std::string infected = "X-Test-Virus: Test-Worm";

struct repack_case_t {
    const char* row;     // its X-Row field, which finds the delivered message
    std::string message; // after From, To and X-Row
    const rendered_t* reason;
    bool whole;
    const char* delivered_subject;
    const char* entry; // the archive's one entry
    std::string entry_text;
};

const repack_case_t cases[] = {
    {"exe", with_attachment("Subject: a tool\r\n", "tool.exe", "MZ not really a program"), &custom_reason, false,
     "a tool", "tool.exe", "MZ not really a program"},
    {"threat", with_attachment("Subject: notes\r\n", "notes.txt", infected), &threat_reason, false, "notes",
     "notes.txt", infected},
    {"spam", "Subject: offer\r\nX-Test-Score: 100\r\n\r\nbuy now\r\n", &spam_reason, true, "offer",
     "original_message.eml", "X-Test-Score: 100"},
    {"url in body", "Subject: links\r\n\r\nsee http://www.adult.example/page\r\n", &url_reason, true, "links",
     "original_message.eml", "see http://www.adult.example/page"},
    // The matched Subject is masked; the archived message keeps it.
    {"url in subject", "Subject: visit http://adult.example/ now\r\n\r\nhello\r\n", &url_reason, true, "***",
     "original_message.eml", "Subject: visit http://adult.example/ now"},
    // A threat in an attachment and a spam score for the whole message:
    // the whole message goes, and the threat is the reason given.
    {"threat and spam", with_attachment("Subject: both\r\nX-Test-Score: 100\r\n", "notes.txt", infected),
     &threat_reason, true, "both", "original_message.eml", infected},
};

class RepackThroughPostfix : public ::testing::TestWithParam<password_kind_t> {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "Postfix needs root";
        for (const char* tool : {master_path, python_path, unzip_path})
            if (::access(tool, X_OK) != 0)
                GTEST_SKIP() << tool << " is not installed";
        ASSERT_NO_FATAL_FAILURE(make_category_dir());
        ostrel_ = std::make_unique<ostrel_under_test_t>((dir_.path / "ostrel.sock").string());
        ulm_ = std::make_unique<ulm_standin_process_t>((dir_.path / "ulm.sock").string());
        ASSERT_TRUE(ulm_->start());
        korad_options_t options;
        options.ostk_socket = ostrel_->path();
        options.antispam_socket = ulm_->path();
        daemon_ = std::make_unique<daemon_under_test_t>(
            config_text(GetParam(), milter_port_, (dir_.path / "kuv").string()), options);
        ASSERT_TRUE(daemon_->wait_tcp(milter_port_)) << daemon_->log();
        postfix_ = std::make_unique<postfix_t>(dir_.path / "postfix", smtp_port_, milter_port_);
        const child_result_t master = postfix_->start();
        ASSERT_EQ(master.status, 0) << master.out;
    }

    void TearDown() override
    {
        postfix_.reset();
        if (daemon_) {
            EXPECT_EQ(daemon_->stop(), 107) << daemon_->log();
            EXPECT_FALSE(contains(daemon_->log(), "Error: ")) << daemon_->log();
        }
        daemon_.reset();
        if (ulm_)
            ulm_->stop();
    }

    // One signed list of the category porno (UC_ADULT_CONTENT).
    void make_category_dir()
    {
        boost::filesystem::create_directories(dir_.path / "kuv");
        const std::string description = (dir_.path / "kuv.json").string();
        write_file(description, R"([{"file": "adult.kuv", "name": "porno",
                                     "sections": {"1": {"strings": ["adult.example"]}}}])");
        const child_result_t r = run_child(
            {python_path, QD_SOURCE_DIR "/testing/kuv_db_writer.py", description, (dir_.path / "kuv").string()});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }

    std::string context() const
    {
        return "\nmaillog:\n" + postfix_->maillog() + "\ndaemon:\n" + daemon_->log() + "\nostrel:\n" +
               ostrel_->output();
    }

    // Python's view of a delivered message as JSON; its archive goes to `zip`.
    std::string inspect(const std::string& mail, const std::string& zip) const
    {
        const std::string eml = zip + ".eml";
        write_file(eml, mail);
        const child_result_t r = run_child({python_path, inspect_tool, eml, zip});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }

    // How often the report shows `text` in the JSON: once in the plain
    // text and once in the HTML of each configured language, when `shown`.
    void expect_rendered(const std::string& json, const rendered_t& text, bool shown) const
    {
        const password_kind_t& kind = GetParam();
        EXPECT_EQ(count_of(json, text.en), shown && kind.english ? 2 : 0) << text.en << "\n" << json;
        EXPECT_EQ(count_of(json, text.de), shown && kind.german ? 2 : 0) << text.de << "\n" << json;
    }

    // unzip extracts `c.entry` and 7z tests the archive with each attempt of
    // the password kind; the archive holds that entry alone.
    void expect_archive(const std::string& zip, const repack_case_t& c) const
    {
        const child_result_t list = run_child({unzip_path, "-Z1", zip});
        EXPECT_EQ(list.out, std::string(c.entry) + "\n") << list.err;
        for (const attempt_t& attempt : GetParam().attempts) {
            SCOPED_TRACE(attempt.password ? "password \"" + *attempt.password + "\"" : "no password");
            std::vector<std::string> args = {unzip_path, "-p"};
            if (attempt.password)
                args.insert(args.end(), {"-P", *attempt.password});
            args.insert(args.end(), {zip, c.entry});
            const child_result_t out = run_child(args);
            EXPECT_EQ(out.status == 0, attempt.opens) << out.status << " " << out.err;
            EXPECT_EQ(contains(out.out, c.entry_text), attempt.opens) << out.out;
            if (::access(sevenzip_path, X_OK) != 0)
                continue;
            // An empty -p stands for no password without asking for one.
            const child_result_t test =
                run_child({sevenzip_path, "t", "-p" + attempt.password.value_or(""), zip}, child_options_t().merged());
            EXPECT_EQ(test.status == 0, attempt.opens) << test.out;
        }
    }

    temp_dir_t dir_{"quild-repack-", boost::filesystem::perms(0755)};
    reserved_port_t milter_port_, smtp_port_;
    std::unique_ptr<ostrel_under_test_t> ostrel_;
    std::unique_ptr<ulm_standin_process_t> ulm_;
    std::unique_ptr<daemon_under_test_t> daemon_;
    std::unique_ptr<postfix_t> postfix_;
};

TEST_P(RepackThroughPostfix, EveryReasonInTheDeliveredReportAndTheArchiveOpens)
{
    std::vector<std::string> args = {python_path,     session_tool,       "127.0.0.1", std::to_string(postfix_->port()),
                                     "a@client.test", "rcpt@example.test"};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string path = (dir_.path / ("sent-" + std::to_string(i) + ".eml")).string();
        write_file(path, "From: a@client.test\r\nTo: rcpt@example.test\r\nX-Row: " + std::string(cases[i].row) +
                             "\r\n" + cases[i].message);
        args.push_back(path);
    }
    const child_result_t session = run_child(args, child_options_t().merged().with_timeout(60s));
    ASSERT_EQ(session.status, 0) << session.out << context();
    EXPECT_EQ(count_of(session.out, "250 2.0.0 Ok: queued as "), int(std::size(cases))) << session.out << context();

    const std::vector<std::string> mails = postfix_->delivered(std::size(cases), 30000ms);
    ASSERT_EQ(mails.size(), std::size(cases)) << context();
    for (const repack_case_t& c : cases) {
        SCOPED_TRACE(c.row);
        const std::string marker = "\nX-Row: " + std::string(c.row) + "\n";
        const std::string* mail = nullptr;
        for (const std::string& m : mails)
            if (contains(m, marker))
                mail = &m;
        ASSERT_NE(mail, nullptr) << context();
        const std::string zip = (dir_.path / (std::string(c.row) + ".zip")).string();
        const std::string json = inspect(*mail, zip);

        for (const rendered_t* reason : reasons)
            expect_rendered(json, *reason, reason == c.reason);
        expect_rendered(json, parts_layout, !c.whole);
        expect_rendered(json, whole_layout, c.whole);
        for (const rendered_t* archive : {&protected_archive, &plain_archive})
            expect_rendered(json, *archive, archive == GetParam().archive_text);
        expect_rendered(json, quarantine_id, false);

        EXPECT_TRUE(contains(json, "\"subject\": \"" + std::string(c.delivered_subject) + "\"")) << json;
        EXPECT_TRUE(contains(json, "\"filename\": \"quarantine.zip\"")) << json;
        EXPECT_FALSE(contains(json, "\"filename\": \"" + std::string(c.entry) + "\"")) << json;
        if (c.whole) {
            EXPECT_FALSE(contains(json, "see the attachment")) << json;
        } else {
            EXPECT_TRUE(contains(json, "see the attachment")) << json;
            const int languages = int(GetParam().english) + int(GetParam().german);
            EXPECT_EQ(count_of(json, "- " + std::string(c.entry)), languages) << json;
            EXPECT_EQ(count_of(json, "<li>" + std::string(c.entry) + "</li>"), languages) << json;
        }
        expect_archive(zip, c);
    }
}

INSTANTIATE_TEST_SUITE_P(PasswordKinds, RepackThroughPostfix, ::testing::ValuesIn(password_kinds),
                         [](const ::testing::TestParamInfo<password_kind_t>& info) { return info.param.name; });

} // namespace
} // namespace qd::standin
