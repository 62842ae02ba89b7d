// The native front end end to end: the operator tool quild-client submits
// message files with a rule set of its own to the real daemon's native
// socket under the supervisor stand-in; its printed verdict, reduced rule
// set, report and exit status are checked, one request at a time and two at
// once.
#include "testing/daemon_test.h"
#include "testing/quild_client.h"
#include "testing/test_rules.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace qd::standin {
namespace {

using namespace test_rules;

// The envelope rules come first; every request below carries a sender and a
// recipient, so they are always decided.
const std::string rules_text = rules({blocked_sender, trap_recipient, on_subject("spam", reject("Spam from the test")),
                                      tag_adds_field, undecided, broken, pass});

// The subject's bracketed word is how a case picks its rule: "[spam] hello" ends in the reject,
// "[tag] hello" in the added field, and plain "hello" falls through to pass.
std::string message(const std::string& subject)
{
    return "From: a@client.test\r\nSubject: " + subject + "\r\n\r\nbody line\r\n";
}

const std::string sender = "a@client.test";
// What message("[tag] hello") must become: the new field goes after the existing ones and before
// the blank line. Its 73 bytes are also the count expected in the tool's "message: changed" line,
// so both checks follow this one string.
const std::string tagged_result = "From: a@client.test\r\nSubject: [tag] hello\r\nX-QuilD: tagged\r\n\r\nbody line\r\n";

// SetUp runs for each test, so each one gets a fresh daemon and its own rules file; nothing
// carries over between tests except the socket path, which is reused in turn.
class NativeDaemon : public daemon_test_t<> {
protected:
    void SetUp() override
    {
        // A skip inside SetUp also keeps the test body from running, so the bodies may rely on the
        // tool being there.
        if (!quild_client_built())
            GTEST_SKIP() << "quild-client is not built";
        // The process id keeps test binaries that run at the same time off each other's socket.
        local_path_ = "/tmp/quild-native-" + std::to_string(::getpid()) + ".sock";
        daemon_ = std::make_unique<daemon_under_test_t>(native_daemon_text(local_path_));
        // The client must not start before the socket accepts connections, or it would fail at
        // connect. A fatal failure here also stops the test body from running.
        ASSERT_TRUE(daemon_->wait_local(local_path_)) << daemon_->log();
        rules_path_ = daemon_->directory() + "/rules.txt";
        // Written after the daemon has started, since only the client is told this path, through
        // --rules.
        write_file(rules_path_, rules_text);
    }

    // Arguments for one request of `message` from `from` to b@example.test,
    // then `extra`.
    std::vector<std::string> arguments(const std::string& tag, const std::string& message,
                                       const std::vector<std::string>& extra, const std::string& from = sender) const
    {
        // The tag names both the message file and the output file, so requests that run at once
        // need different tags or they would overwrite each other's files.
        const std::string message_path = daemon_->directory() + "/" + tag + ".eml";
        write_file(message_path, message);
        // The socket path must stay at index 1: NoDaemonOnThePath replaces args[1] to point the
        // tool elsewhere.
        std::vector<std::string> args = {"--socket",       local_path_, "--rules",
                                         rules_path_,      "--message", message_path,
                                         "--from",         from,        "--rcpt",
                                         "b@example.test", "--output",  daemon_->directory() + "/" + tag + ".changed"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    // Reads what the tool wrote to --output. The cases expect an empty string here when the
    // message was not changed.
    std::string changed(const std::string& tag) const
    {
        return read_file(daemon_->directory() + "/" + tag + ".changed");
    }

    std::string rules_path_;
};

TEST_F(NativeDaemon, VerdictsAndReportsAsTheToolPrintsThem)
{
    const std::string ready_pass = "READY serial=1\nverdict: pass\nmessage: unchanged\n";
    const struct {
        const char* name;
        std::string message;
        std::vector<std::string> extra;
        std::string from;
        // Exit status tells whether the request was answered, not what the verdict was: reject,
        // tempfail and none all give 0, while an ALARM gives 1.
        int status;
        // The tool's first lines, then parts of the rest.
        std::string head;
        // Each part may appear anywhere in the output, so the order of parts is not checked.
        std::vector<std::string> parts;
        // Compared in full with the output file; empty for verdicts that leave the message as it
        // was.
        std::string changed;
    } cases[] = {
        {"clean", message("hello"), {}, sender, 0, ready_pass, {"rule_set {\nrule {\n  action {\n    pass {"}, ""},
        {"spam",
         message("[spam] hello"),
         {},
         sender,
         0,
         "READY serial=1\nverdict: reject\nmessage: unchanged\n",
         {"description: \"Spam from the test\"", "mime_scan_report {\nmatch {\n  header_regex {\n"},
         ""},
        {"sender blocked",
         message("hello"),
         {},
         "blocked@client.test",
         0,
         "READY serial=1\nverdict: reject\n",
         {"description: \"Sender blocked\""},
         ""},
        {"recipient trap",
         message("hello"),
         {"--rcpt", "trap@example.test"},
         sender,
         0,
         "READY serial=1\nverdict: tempfail\n",
         {"description: \"Recipient trap\""},
         ""},
        {"changed",
         message("[tag] hello"),
         {},
         sender,
         0,
         "READY serial=1\nverdict: pass\nmessage: changed, " + std::to_string(tagged_result.size()) + " bytes\n",
         {},
         tagged_result},
        // A request of many frames is processed as one message.
        {"changed in pieces",
         message("[tag] hello"),
         {"--chunk-size", "5"},
         sender,
         0,
         "READY serial=1\nverdict: pass\nmessage: changed, " + std::to_string(tagged_result.size()) + " bytes\n",
         {},
         tagged_result},
        {"serial", message("hello"), {"--serial", "42"}, sender, 0, "READY serial=42\nverdict: pass\n", {}, ""},
        // The undecided head rule comes back to the client program.
        {"undecided",
         message("[undecided] hello"),
         {},
         sender,
         0,
         "READY serial=1\nverdict: undecided\n",
         {"rule_set {\nrule {\n  condition {\n    sni_host_in_list {\n"},
         ""},
        // A processing error passes the message unchecked, or is an ALARM
        // when the request asks so.
        {"processing error",
         message("[broken] hello"),
         {},
         sender,
         0,
         "READY serial=1\nverdict: none\nmessage: unchanged\nrule_set {\n}\n",
         {},
         ""},
        {"processing error, blocked",
         message("[broken] hello"),
         {"--block-unchecked"},
         sender,
         1,
         "ALARM serial=1\nerror: EC_INVALID_ARGUMENT (60): header_match: Invalid argument\n",
         {},
         ""},
    };
    for (const auto& c : cases) {
        // The index comes from pointer arithmetic, so c has to stay a reference into the array;
        // with a copy the difference would be meaningless. The first case gets the tag "case0".
        const std::string tag = std::string("case") + std::to_string(&c - cases);
        const child_result_t r = start_quild_client(arguments(tag, c.message, c.extra, c.from)).wait();
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out << r.err;
        // substr cuts at the end of shorter output instead of throwing, so a truncated answer
        // shows up as a mismatch with the full text printed.
        EXPECT_EQ(r.out.substr(0, c.head.size()), c.head) << c.name << "\n" << r.out << r.err;
        for (const std::string& part : c.parts)
            EXPECT_TRUE(contains(r.out, part)) << c.name << ": no " << part << " in\n" << r.out;
        EXPECT_EQ(changed(tag), c.changed) << c.name;
        // Holds for the ALARM case too: its error is part of standard output, and standard error
        // stays empty.
        EXPECT_EQ(r.err, "") << c.name;
    }
    // Checked once after the loop, so it covers the frames of all cases, including the request
    // sent in pieces of 5.
    EXPECT_FALSE(contains(daemon_->log(), "Native client IPC: bad")) << daemon_->log();
}

TEST_F(NativeDaemon, TwoRequestsAtOnce)
{
    // Both clients are started before either is waited for, which is what makes the requests
    // overlap. Different serials show that each client got the answer to its own request.
    child_process_t spam = start_quild_client(arguments("spam", message("[spam] hello"), {"--serial", "7"}));
    child_process_t tagged = start_quild_client(arguments("tagged", message("[tag] hello"), {"--serial", "8"}));
    const child_result_t first = spam.wait();
    const child_result_t second = tagged.wait();
    EXPECT_EQ(first.status, 0) << first.err;
    // 39 characters reach just past "message:": 15 for the READY line, 16 for the verdict line and
    // 8 for the word.
    EXPECT_EQ(first.out.substr(0, 39), "READY serial=7\nverdict: reject\nmessage:") << first.out;
    EXPECT_EQ(second.status, 0) << second.err;
    // Here 15 + 14 + 16 = 45, ending after "changed", so the byte count is left out.
    EXPECT_EQ(second.out.substr(0, 45), "READY serial=8\nverdict: pass\nmessage: changed") << second.out;
    // The whole message is compared, so any mix-up with the spam request's data would show.
    EXPECT_EQ(changed("tagged"), tagged_result);
}

TEST_F(NativeDaemon, NoDaemonOnThePath)
{
    std::vector<std::string> args = arguments("nowhere", message("hello"), {});
    // No file exists at this path, hence "No such file or directory"; a socket file with no
    // listener would give "Connection refused" instead.
    args[1] = daemon_->directory() + "/nothing.sock";
    const child_result_t r = start_quild_client(args).wait();
    // Status 2 sets a failed connection apart from an ALARM answer, which exits with 1.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "quild-client: connect: No such file or directory\n");
}

} // namespace
} // namespace qd::standin
