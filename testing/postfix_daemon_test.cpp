// The milter front end behind a real MTA: a private Postfix instance (own
// configuration, queue and data directories, a loopback smtpd on a free
// port, smtpd_milters pointing at the daemon, milter_default_action =
// tempfail, delivery to a maildir) in front of the real daemon under the
// supervisor stand-in, driven by swaks and by a one-session SMTP client.
// Skipped when not root or when postfix, swaks or python3 are missing.
#include "clients/sibling_request.h"
#include "testing/child_process.h"
#include "testing/daemon_under_test.h"
#include "testing/ostrel_under_test.h"
#include "testing/postfix_instance.h"
#include "testing/test_rules.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <chrono>
#include <ctime>
#include <csignal>
#include <fstream>
#include <functional>
#include <grp.h>
#include <pwd.h>
#include <random>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace qd::standin {
namespace {

namespace fs = boost::filesystem;
using namespace std::chrono_literals;
using namespace test_rules;

const char* const swaks_path = "/usr/bin/swaks";
const char* const python_path = "/usr/bin/python3";
const std::string session_tool = QD_SOURCE_DIR "/testing/smtp_session.py";

// Subject markers and a folded field select the verdict, as in the milter
// test; the daemon listens for milter on `milter_port`.
std::string config_text(unsigned short milter_port)
{
    // The two tag rules do not end the evaluation: a [tag] message is expected to get both the
    // added field and the changed subject, and still to be queued.
    return "log_level: LOG_LEVEL_DEBUG\n" +
           rule_set("milter_rule_set", {on_subject("reject", reject("Rejected by the test")),
                                        on_subject("tempfail", tempfail("Try again later")), folded, tag_adds_field,
                                        tag_changes_subject, pass}) +
           daemon_under_test_t::listener_text("milter_socket", milter_port);
}

std::string message(const std::string& fields)
{
    // `fields` may hold several header lines or a folded one, but must come without its last line
    // end: the first CRLF added here ends the field and the second makes the blank line before the
    // body.
    return "From: a@client.test\r\nTo: rcpt@example.test\r\n" + fields + "\r\n\r\nhello\r\n";
}

// Runs one daemon and one Postfix per test. The daemon object comes first, because Postfix's files
// go below its directory and Postfix must find the milter port open. Derived fixtures change the
// configuration through `start_with`, or put off the start altogether.
class PostfixDaemon : public ::testing::Test {
protected:
    void SetUp() override
    {
        skip_without({master_path, swaks_path, python_path});
        // GTEST_SKIP in a helper returns from that helper alone, so the caller has to ask before
        // it goes on.
        if (!IsSkipped())
            start_with(config_text);
    }

    // Skips the test unless it runs as root and every one of `tools` is
    // there.
    void skip_without(std::initializer_list<const char*> tools)
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "Postfix needs root";
        // The return hidden in GTEST_SKIP ends the loop at the first missing tool.
        for (const char* tool : tools)
            if (::access(tool, X_OK) != 0)
                GTEST_SKIP() << tool << " is not installed";
    }

    // The daemon with the configuration `config` gives for its milter port,
    // and Postfix in front of it.
    void start_with(const std::function<std::string(unsigned short milter_port)>& config, korad_options_t options = {})
    {
        // The text is made here and not by the caller, because it has to name the port this
        // fixture reserved. A failed ASSERT below leaves just this function, so tests that call it
        // themselves check HasFatalFailure afterwards.
        daemon_ = std::make_unique<daemon_under_test_t>(config(milter_port_), options);
        // Without this wait the first message could arrive before the milter listens and get
        // Postfix's default tempfail instead of the daemon's verdict.
        ASSERT_TRUE(daemon_->wait_tcp(milter_port_)) << daemon_->log();
        postfix_ = std::make_unique<postfix_t>(fs::path(daemon_->directory()) / "postfix", smtp_port_, milter_port_);
        const child_result_t master = postfix_->start();
        ASSERT_EQ(master.status, 0) << master.out;
    }
    void TearDown() override
    {
        // Postfix goes first, as it talks to the daemon and its files lie in the daemon's
        // directory. Both resets do nothing on empty pointers, so this also works after a skipped
        // or half-finished start.
        postfix_.reset();
        daemon_.reset();
    }

    std::string file(const std::string& name, const std::string& text)
    {
        // Needs `daemon_` to be set, since the file is put in that object's directory.
        const std::string path = daemon_->directory() + "/" + name;
        write_file(path, text);
        return path;
    }

    // swaks's transcript of one message.
    std::string swaks(const std::string& text)
    {
        // The file name is the same on each call, so two calls must not overlap.
        const std::string data = file("swaks.eml", text);
        // The exit status is dropped on purpose: a refused message is an expected outcome here,
        // and the tests read it from the transcript, where swaks marks an accepted reply with `<-`
        // and an error reply with `<**`.
        return run_child({swaks_path, "--server", "127.0.0.1:" + std::to_string(postfix_->port()), "--helo",
                          "client.test", "--from", "a@client.test", "--to", "rcpt@example.test", "--timeout", "10",
                          "--data", "@" + data},
                         child_options_t().merged())
            .out;
    }

    std::string context() { return "maillog:\n" + postfix_->maillog() + "\ndaemon:\n" + daemon_->log(); }

    // Declared before the daemon and Postfix and therefore destroyed after them, so the numbers
    // stay reserved while either may still use them.
    reserved_port_t milter_port_, smtp_port_;
    std::unique_ptr<daemon_under_test_t> daemon_;
    std::unique_ptr<postfix_t> postfix_;
};

TEST_F(PostfixDaemon, RepliesAsSwaksSeesThemAndTheDeliveredChanges)
{
    struct case_t {
        const char* fields;
        const char* reply;
    };
    // Each expected text starts with a newline and swaks's marker, so it matches at the start of a
    // transcript line. The queue id differs from run to run, which is why the accepted reply is
    // cut off before it.
    const case_t cases[] = {
        {"Subject: [tag] hello", "\n<-  250 2.0.0 Ok: queued as "},
        {"Subject: [reject] hello", "\n<** 541 5.7.0 Rejected by the test\n"},
        {"Subject: [tempfail] hello", "\n<** 451 4.7.0 Try again later\n"},
        {"Subject: folded\r\nX-Folded: first line\r\n second line", "\n<** 541 5.7.0 Folded field matched\n"},
    };
    for (const case_t& c : cases) {
        const std::string transcript = swaks(message(c.fields));
        EXPECT_NE(transcript.find(c.reply), std::string::npos) << c.fields << "\n" << transcript << context();
    }
    // Of the four messages only the tagged one was accepted, so exactly one mail may arrive.
    const std::vector<std::string> mails = postfix_->delivered(1);
    ASSERT_EQ(mails.size(), 1u) << context();
    // The newlines on both sides pin the whole header line. The count further down shows that the
    // old subject was replaced and not joined by a second one.
    EXPECT_NE(mails[0].find("\nSubject: [seen] [tag] hello\n"), std::string::npos) << mails[0];
    EXPECT_NE(mails[0].find("\nX-QuilD: tagged\n"), std::string::npos) << mails[0];
    EXPECT_EQ(count_of(mails[0], "Subject:"), 1) << mails[0];
}

TEST_F(PostfixDaemon, SeveralMessagesInOneSessionShareOneMilterConnection)
{
    // The order matters: the replies below are matched to these files by position. The last
    // message has no marker and must pass unchanged.
    const std::vector<std::string> files = {
        file("1.eml", message("Subject: [tag] one")),
        file("2.eml", message("Subject: [reject] two")),
        file("3.eml", message("Subject: [tempfail] three")),
        file("4.eml", message("Subject: four")),
    };
    // The message files follow the fixed arguments, and the script sends them all in one SMTP
    // session.
    std::vector<std::string> args = {python_path,     session_tool,       "127.0.0.1", std::to_string(postfix_->port()),
                                     "a@client.test", "rcpt@example.test"};
    args.insert(args.end(), files.begin(), files.end());
    const child_result_t session = run_child(args, child_options_t().merged());
    ASSERT_EQ(session.status, 0) << session.out << context();

    std::istringstream lines(session.out);
    std::vector<std::string> replies;
    for (std::string line; std::getline(lines, line);)
        replies.push_back(line);
    // One line per message is expected; a session cut short would give fewer and make the indexing
    // below invalid.
    ASSERT_EQ(replies.size(), 4u) << session.out;
    // `rfind` with position 0 is a prefix test; the queue id that follows is not known beforehand.
    EXPECT_EQ(replies[0].rfind("250 2.0.0 Ok: queued as ", 0), 0u) << replies[0];
    EXPECT_EQ(replies[1], "541 5.7.0 Rejected by the test");
    EXPECT_EQ(replies[2], "451 4.7.0 Try again later");
    EXPECT_EQ(replies[3].rfind("250 2.0.0 Ok: queued as ", 0), 0u) << replies[3];

    const std::vector<std::string> mails = postfix_->delivered(2);
    // These are messages one and four. Their order in the maildir is not relied on, so the next
    // check joins both texts and expects the tag's field once in total.
    ASSERT_EQ(mails.size(), 2u) << context();
    EXPECT_EQ(count_of(mails[0] + mails[1], "\nX-QuilD: tagged\n"), 1);

    // Postfix says HELO once per session and ABORT after every message.
    EXPECT_EQ(daemon_->stop(), 107) << daemon_->log();
    // Read after the stop, so that the log is complete before its lines are counted.
    const std::string log = daemon_->log();
    // One HELO line for four started messages shows that the milter connection was kept: a
    // connection per message would have brought four.
    EXPECT_EQ(count_of(log, "): helo: client.test\n"), 1) << log;
    EXPECT_EQ(count_of(log, "Processing started\n"), 4) << log;
    EXPECT_EQ(log.find("Error: "), std::string::npos) << log;
}

TEST_F(PostfixDaemon, StoppedDaemonGivesTheTempfailDefault)
{
    // Just the daemon ends; Postfix keeps running with a milter address where nothing listens any
    // more.
    ASSERT_EQ(daemon_->stop(), 107) << daemon_->log();
    const std::string transcript = swaks(message("Subject: hello"));
    // This reply is Postfix's own, from `milter_default_action`. Its code 4.7.1 tells it from the
    // 4.7.0 that the daemon's tempfail rule gives.
    EXPECT_NE(transcript.find("\n<** 451 4.7.1 Service unavailable - try again later\n"), std::string::npos)
        << transcript << context();
    EXPECT_NE(postfix_->maillog().find("milter-reject: "), std::string::npos) << context();
    EXPECT_TRUE(postfix_->delivered(0).empty());
}

// The scanning agent behind the daemon: the Ostrel stand-in finds the
// EICAR test string in a part, and a threat rule refuses the message.
const char* const eicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

// How long a scan may wait for the agent, in milliseconds.
const int scan_timeout_ms = 3000;

// `block_unchecked` decides what becomes of a message whose scan failed: with true it is
// tempfailed, with false it is passed on. The tests below rely on both.
std::string scan_config_text(unsigned short milter_port, bool block_unchecked)
{
    // The explicit std::string makes the first `+` a string concatenation; two plain literals
    // cannot be added.
    return std::string("log_level: LOG_LEVEL_DEBUG\n") + "milter_mail_max_level: 8\n" +
           "milter_scan_timeout: " + std::to_string(scan_timeout_ms) + "\n" +
           "milter_block_unchecked: " + (block_unchecked ? "true" : "false") + "\n" +
           rule_set("milter_rule_set", {"rule { condition { threat_category_in_list { item: KE_KNOWN_VIRUS } } "
                                        "action { reject { description: \"Virus found\" } } }\n",
                                        pass}) +
           daemon_under_test_t::listener_text("milter_socket", milter_port);
}

class PostfixScanDaemon : public PostfixDaemon {
protected:
    void SetUp() override {}

    void start(bool block_unchecked)
    {
        // Python is not asked for, as these tests drive Postfix with swaks alone.
        skip_without({master_path, swaks_path});
        if (IsSkipped())
            return;
        // Mode 0755 lets processes of other users enter the directory to reach the agent's socket.
        ostrel_dir_ = std::make_unique<temp_dir_t>("quild-ostrel-", fs::perms(0755));
        ostrel_ = std::make_unique<ostrel_under_test_t>((ostrel_dir_->path / "ostrel.sock").string());
        korad_options_t options;
        options.ostk_socket = ostrel_->path();
        // The lambda holds a reference to the parameter, which is fine because `start_with` calls
        // it before returning.
        start_with([&](unsigned short milter_port) { return scan_config_text(milter_port, block_unchecked); }, options);
    }
    void TearDown() override
    {
        // The reverse of the start: Postfix and the daemon go before the agent they depend on, and
        // the directory with the socket goes last.
        PostfixDaemon::TearDown();
        ostrel_.reset();
        ostrel_dir_.reset();
    }

    // swaks's transcript of a message with `attachment` attached.
    std::string swaks_attach(const std::string& subject, const std::string& attachment)
    {
        const std::string path = file("attachment.bin", attachment);
        // The limits are nested: a scan may take 3 s, swaks waits 20 s for a reply, and the child
        // is given 30 s. A slow scan thus ends in a reply that swaks can still record.
        return run_child({swaks_path, "--server", "127.0.0.1:" + std::to_string(postfix_->port()), "--helo",
                          "client.test", "--from", "a@client.test", "--to", "rcpt@example.test", "--timeout", "20",
                          "--header", "Subject: " + subject, "--attach", "@" + path},
                         child_options_t().merged().with_timeout(30s))
            .out;
    }

    // Hides the base version rather than overriding it, so calls from this fixture's tests add the
    // agent's trace. The pointer may be empty when the start failed early.
    std::string context() { return PostfixDaemon::context() + "\nostrel:\n" + (ostrel_ ? ostrel_->output() : ""); }

    std::unique_ptr<temp_dir_t> ostrel_dir_;
    std::unique_ptr<ostrel_under_test_t> ostrel_;
};

TEST_F(PostfixScanDaemon, EicarAttachmentRefusedCleanMessagePasses)
{
    start(true);
    if (HasFatalFailure() || IsSkipped())
        return;
    // The text around the test string shows that it is found inside an object, not just when it is
    // the whole object.
    const std::string infected = swaks_attach("infected", std::string("prefix ") + eicar + " suffix");
    EXPECT_NE(infected.find("\n<** 541 5.7.0 Virus found\n"), std::string::npos) << infected << context();
    const std::string clean = swaks_attach("clean", "nothing to see here");
    EXPECT_NE(clean.find("\n<-  250 2.0.0 Ok: queued as "), std::string::npos) << clean << context();
    const std::vector<std::string> mails = postfix_->delivered(1);
    ASSERT_EQ(mails.size(), 1u) << context();
    EXPECT_NE(mails[0].find("Subject: clean"), std::string::npos);
    // One link served both messages; every job was closed with RESET.
    const std::string trace = ostrel_->output();
    EXPECT_EQ(count_of(trace, "link accepted"), 1) << trace;
    EXPECT_NE(trace.find("answer=EICAR-Test-File"), std::string::npos) << trace;
    // As many RESETs as INITs means that no job was left open on the agent's side.
    EXPECT_EQ(count_of(trace, "INIT job="), count_of(trace, "RESET job=")) << trace;
    EXPECT_NE(daemon_->log().find("threat found: EICAR-Test-File"), std::string::npos) << daemon_->log();
}

// An agent that answers a scan with an ALARM carrying the code of success,
// or never answers it: the part is not checked, so the message is
// tempfailed (never delivered as clean), the stuck one at the scan
// time-out; the daemon serves on.
TEST_F(PostfixScanDaemon, HostileAgentAnswersAreTempfailed)
{
    start(true);
    if (HasFatalFailure() || IsSkipped())
        return;
    // The attachment also holds the EICAR string, so an ordinary answer would end in 541. Getting
    // 451 shows that the failed scan decided.
    const std::string alarm = swaks_attach("alarm", std::string("X-Test-Ostrel: alarm-zero\r\n") + eicar);
    EXPECT_NE(alarm.find("\n<** 451 4.7.0 "), std::string::npos) << alarm << context();
    // Taken before swaks starts, so the measured time covers the whole scan wait and cannot come
    // out shorter than it.
    const auto started = std::chrono::steady_clock::now();
    const std::string hang = swaks_attach("hang", "X-Test-Ostrel: hang\r\n");
    EXPECT_NE(hang.find("\n<** 451 4.7.0 "), std::string::npos) << hang << context();
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(scan_timeout_ms));
    // The log names the time the daemon really waited, which `deadline_over_limit` derives from
    // the limit, so the test computes it the same way instead of expecting 3000. One line is
    // right, since the ALARM was an answer and not a time-out.
    const auto deadline = clients::deadline_over_limit(scan_timeout_ms);
    EXPECT_EQ(count_of(daemon_->log(), "unanswered after " + std::to_string(deadline.count()) + " ms"), 1)
        << daemon_->log();
    const std::string clean = swaks_attach("clean", "nothing to see here");
    EXPECT_NE(clean.find("\n<-  250 2.0.0 Ok: queued as "), std::string::npos) << clean << context();
    EXPECT_EQ(postfix_->delivered(1).size(), 1u) << context();
    EXPECT_TRUE(daemon_->running());
}

// The agent dies while a message waits for its scan: that message alone
// fails (tempfail with milter_block_unchecked, passed without), and the
// next message brings a new link to the restarted agent.
TEST_F(PostfixScanDaemon, AgentKilledMidScanFailsOnlyThePendingMessage)
{
    for (const bool block_unchecked : {true, false}) {
        SCOPED_TRACE(block_unchecked ? "block unchecked" : "pass unchecked");
        // Clears away the previous round before the next start; in the first round the pointers
        // are still empty and nothing happens.
        TearDown();
        start(block_unchecked);
        if (HasFatalFailure() || IsSkipped())
            return;
        // A normal message first shows that daemon and agent work together, so a later failure can
        // be put down to the kill.
        const std::string before = swaks_attach("before", "clean");
        EXPECT_NE(before.find("\n<-  250 "), std::string::npos) << before << context();

        std::string pending;
        // swaks blocks until it has its reply, so it needs a thread of its own while this one
        // kills the agent. `pending` is read only after the join.
        std::thread client([&] { pending = swaks_attach("pending", "X-Test-Ostrel: hang\r\n"); });
        // The kill has to wait until the agent's trace shows the scan request; an earlier one
        // would test an agent that was never asked.
        const bool waiting = ostrel_->wait_output("hang");
        ostrel_->kill();
        client.join();
        // Checked only now because an ASSERT returns at once, and destroying a thread that was not
        // joined would end the whole test program.
        ASSERT_TRUE(waiting) << context();
        if (block_unchecked)
            EXPECT_NE(pending.find("\n<** 451 4.7.0 "), std::string::npos) << pending << context();
        else
            EXPECT_NE(pending.find("\n<-  250 "), std::string::npos) << pending << context();

        ostrel_->start();
        const std::string after = swaks_attach("after", eicar);
        EXPECT_NE(after.find("\n<** 541 5.7.0 Virus found\n"), std::string::npos) << after << context();
        // The output belongs to the restarted process and begins empty, so the one link counted
        // here is the daemon's new connection.
        EXPECT_EQ(count_of(ostrel_->output(), "link accepted"), 1) << context();
        EXPECT_TRUE(daemon_->running());
    }
}

// Repacked mail through Postfix: the milter replaces the body with the
// report and the archive (bodies far larger than miltertest can take), as
// Python's email package, unzip and 7z see what Postfix delivered.
std::string repack_config_text(unsigned short milter_port)
{
    // Two ways into repacking: a [whole] subject packs the entire message, an attachment name
    // ending in .exe packs that attachment. The secret key must stay equal to the one given to
    // openssl in `password_of`, or no archive opens. The raw string keeps both backslashes of the
    // pattern for the configuration parser.
    return "log_level: LOG_LEVEL_DEBUG\n"
           "templates_dir: \"" QD_SOURCE_DIR "/templates\"\n"
           "report_languages { item: \"en\" item: \"de\" }\n"
           "template_contacts: \"Contact your mail administrator at postmaster@example.test.\"\n"
           "repack_password { type: HMAC secret_key: \"test key\" }\n"
           "milter_mail_max_level: 8\n" +
           rule_set(
               "milter_rule_set",
               {on_subject("whole", R"(repack { description: "Executable attachments are not delivered directly." })"),
                R"(rule { condition { attachment_name_match { item: "\\.exe$" } } action { repack_as_match {} } })"
                "\n",
                pass}) +
           daemon_under_test_t::listener_text("milter_socket", milter_port);
}

// Turns three bytes into four characters, most significant six bits first. Empty input gives an
// empty string.
std::string base64(const std::string& data)
{
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Written as `i + 2 < size` because `size - 2` would wrap round for inputs shorter than two
    // bytes. The casts below keep bytes from 0x80 up from being sign-extended into their
    // neighbours.
    for (; i + 2 < data.size(); i += 3) {
        const unsigned v = (unsigned char)data[i] << 16 | (unsigned char)data[i + 1] << 8 | (unsigned char)data[i + 2];
        for (int k = 18; k >= 0; k -= 6)
            out += alphabet[(v >> k) & 63];
        // Lines hold 76 characters plus CRLF, 78 in all. After 57 bytes the size is 76 and a break
        // is added; the next one comes at 154, as 154 % 78 is 76 again.
        if (out.size() % 78 == 76)
            out += "\r\n";
    }
    // One or two bytes are left over and padded with `=` to four characters: "M" gives "TQ==" and
    // "Ma" gives "TWE=".
    if (i < data.size()) {
        unsigned v = (unsigned char)data[i] << 16;
        if (i + 1 < data.size())
            v |= (unsigned char)data[i + 1] << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += i + 1 < data.size() ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Checks the repacked mail with programs independent of the daemon: Python reads the MIME
// structure, openssl derives the password and unzip opens the archive.
class PostfixRepack : public PostfixDaemon {
protected:
    void SetUp() override
    {
        skip_without({master_path, swaks_path, python_path, "/usr/bin/unzip", "/usr/bin/openssl"});
        if (!IsSkipped())
            start_with(repack_config_text);
    }

    // Python's view of a delivered mail; its archive goes to `zip`.
    std::string inspect(const std::string& mail, const std::string& zip)
    {
        const std::string eml = file("delivered.eml", mail);
        // Standard error is kept apart here, unlike in the swaks calls, so that messages cannot
        // get mixed into the JSON. A failure is recorded but does not stop the test.
        const child_result_t r = run_child({python_path, QD_SOURCE_DIR "/repack/repack_check.py", eml, zip});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }

    // The archive password of a quarantine id, as openssl computes it.
    std::string password_of(const std::string& id)
    {
        // `printf %s` sends the id without a newline, which would change the HMAC. Six digest
        // bytes make exactly eight base64 characters without padding, and the cut below drops the
        // newline that base64 adds.
        const child_result_t r =
            run_child({"/bin/sh", "-c",
                       "printf %s " + id + " | openssl dgst -sha256 -hmac 'test key' -binary | head -c 6 | base64"});
        return r.out.substr(0, 8);
    }

    static std::string quarantine_id(const std::string& json)
    {
        // The label is 15 characters long and the id the six after it. Without the label the
        // result is empty, which the callers catch by asserting a size of 6 before they derive a
        // password.
        const std::size_t at = json.find("Quarantine id: ");
        return at == std::string::npos ? std::string() : json.substr(at + 15, 6);
    }
};

// A message with the attachment `big.exe` holding `payload`.
std::string exe_mail(const std::string& payload)
{
    // The payload goes in base64 because raw random bytes could hold line ends or the boundary
    // itself.
    return "From: a@client.test\r\nTo: rcpt@example.test\r\nSubject: tool\r\n"
           "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"xx\"\r\n\r\n"
           "--xx\r\nContent-Type: text/plain\r\n\r\nthe tool\r\n"
           "--xx\r\nContent-Type: application/octet-stream\r\n"
           "Content-Disposition: attachment; filename=\"big.exe\"\r\n"
           "Content-Transfer-Encoding: base64\r\n\r\n" +
           base64(payload) + "\r\n--xx--\r\n";
}

TEST_F(PostfixRepack, LargeAttachmentAndWholeMessageOpenWithTheDerivedPassword)
{
    std::string payload(600 * 1024, '\0');
    // Random bytes hardly compress, so the archive stays about as large as the attachment; a block
    // of zeros would shrink to almost nothing.
    std::mt19937 random(::getpid());
    for (char& c : payload)
        c = static_cast<char>(random());
    const std::string attachment_mail = exe_mail(payload);
    EXPECT_TRUE(contains(swaks(attachment_mail), "\n<-  250 2.0.0 Ok: queued as ")) << context();
    std::vector<std::string> mails = postfix_->delivered(1, 20000ms);
    ASSERT_EQ(mails.size(), 1u) << context();

    const std::string zip = daemon_->directory() + "/parts.zip";
    const std::string json = inspect(mails[0], zip);
    EXPECT_TRUE(contains(json, "the tool")) << json;
    // The executable must be gone as an attachment of its own, while its name still shows in the
    // report's list.
    EXPECT_FALSE(contains(json, "\"filename\": \"big.exe\"")) << json;
    EXPECT_TRUE(contains(json, "\"filename\": \"quarantine.zip\"")) << json;
    EXPECT_TRUE(contains(json, "- big.exe")) << json;
    // The umlaut is spelt as its two UTF-8 bytes. A hex escape swallows all hex digits that
    // follow, so a letter from a to f right after one would need a split literal.
    EXPECT_TRUE(contains(json, "Diese Anh\xc3\xa4nge wurden")) << json;
    const std::string id = quarantine_id(json);
    ASSERT_EQ(id.size(), 6u) << json;
    const std::string password = password_of(id);
    const child_result_t out = run_child({"/usr/bin/unzip", "-p", "-P", password, zip, "big.exe"});
    EXPECT_EQ(out.status, 0) << out.err;
    // EXPECT_TRUE on a comparison, not EXPECT_EQ, so that a failure reports a size instead of
    // printing 600 KiB of binary data.
    EXPECT_TRUE(out.out == payload) << "extracted " << out.out.size() << " bytes";
    // A second opinion on the archive's integrity where 7z happens to be installed; its absence
    // does not skip the test.
    if (::access("/usr/bin/7z", X_OK) == 0) {
        const child_result_t t = run_child({"/usr/bin/7z", "t", "-p" + password, zip}, child_options_t().merged());
        EXPECT_EQ(t.status, 0) << t.out;
    }

    // A header match repacks the whole message, described in both languages.
    const std::string whole_mail = message("Subject: [whole] report");
    EXPECT_TRUE(contains(swaks(whole_mail), "\n<-  250 2.0.0 Ok: queued as ")) << context();
    mails = postfix_->delivered(2, 20000ms);
    ASSERT_EQ(mails.size(), 2u) << context();
    // The maildir now holds both mails in an order the test does not know, so the new one is
    // recognised by its subject.
    const std::string& whole = contains(mails[0], "[whole]") ? mails[0] : mails[1];
    const std::string zip2 = daemon_->directory() + "/whole.zip";
    const std::string json2 = inspect(whole, zip2);
    EXPECT_TRUE(contains(json2, "Executable attachments are not delivered directly.")) << json2;
    // The rule gives its description in English only, yet the report must show it in German as
    // well.
    EXPECT_TRUE(contains(json2, "Ausf\xc3\xbchrbare Anh\xc3\xa4nge werden nicht direkt zugestellt.")) << json2;
    EXPECT_TRUE(contains(json2, "original_message.eml")) << json2;
    const std::string id2 = quarantine_id(json2);
    ASSERT_EQ(id2.size(), 6u) << json2;
    const child_result_t original =
        run_child({"/usr/bin/unzip", "-p", "-P", password_of(id2), zip2, "original_message.eml"});
    EXPECT_EQ(original.status, 0) << original.err;
    // The CRLF line ends show that the packed original kept the form it had on the wire, whereas
    // the mails Postfix delivers have bare newlines.
    EXPECT_TRUE(contains(original.out, "Subject: [whole] report\r\n")) << original.out;
    EXPECT_TRUE(contains(original.out, "\r\n\r\nhello\r\n")) << original.out;
    EXPECT_EQ(daemon_->stop(), 107) << daemon_->log();
    EXPECT_EQ(daemon_->log().find("Error: "), std::string::npos) << daemon_->log();
}

// A repacked body of several megabytes leaves a window at a time as Postfix
// reads it; the delivered archive holds the whole attachment.
TEST_F(PostfixRepack, MultiMegabyteReplacementBodyArrivesWhole)
{
    // Base64 turns these 3 MiB into about 4.3 million characters with line ends, so the
    // replacement body cannot leave in one small write.
    std::string payload(3 * 1024 * 1024, '\0');
    std::mt19937 random(::getpid());
    for (char& c : payload)
        c = static_cast<char>(random());
    EXPECT_TRUE(contains(swaks(exe_mail(payload)), "\n<-  250 2.0.0 Ok: queued as ")) << context();
    const std::vector<std::string> mails = postfix_->delivered(1, 20000ms);
    ASSERT_EQ(mails.size(), 1u) << context();
    const std::string zip = daemon_->directory() + "/parts.zip";
    const std::string json = inspect(mails[0], zip);
    EXPECT_TRUE(contains(json, "\"filename\": \"quarantine.zip\"")) << json;
    const std::string id = quarantine_id(json);
    ASSERT_EQ(id.size(), 6u) << json;
    const child_result_t out = run_child({"/usr/bin/unzip", "-p", "-P", password_of(id), zip, "big.exe"});
    EXPECT_EQ(out.status, 0) << out.err;
    // A window lost, repeated or sent out of order would either break the archive or change these
    // bytes.
    EXPECT_TRUE(out.out == payload) << "extracted " << out.out.size() << " bytes";
    // Stopped before the last look at the log, so errors written during shutdown count too.
    EXPECT_EQ(daemon_->stop(), 107) << daemon_->log();
    EXPECT_EQ(daemon_->log().find("Error: "), std::string::npos) << daemon_->log();
}

} // namespace
} // namespace qd::standin
