// The native front end end to end: the operator tool quild-client submits
// message files with a rule set of its own to the real daemon's native
// socket under the supervisor stand-in; its printed verdict, reduced rule
// set, report and exit status are checked, one request at a time and two at
// once.
#include "testing/daemon_under_test.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace qd::standin {
namespace {

// The build passes the tool's path; without the tool the tests skip.
#ifdef QD_QUILD_CLIENT
const char* const client_path = QD_QUILD_CLIENT;
#else
const char* const client_path = "";
#endif

// The envelope rules come first; every request below carries a sender and a
// recipient, so they are always decided.
const char* const rules_text = R"(
rule {
  condition { smtp_mail_from_match { item: "^blocked@client\\.test$" } }
  action { reject { description: "Sender blocked" } }
}
rule {
  condition { smtp_rcpt_to_match { item: "^trap@example\\.test$" } }
  action { tempfail { description: "Recipient trap" } }
}
rule {
  condition { header_match { item: "^subject:.*\\[spam\\]" } }
  action { reject { description: "Spam from the test" } }
}
rule {
  condition { header_match { item: "^subject:.*\\[tag\\]" } }
  action { add_header { name: "X-QuilD" value: "tagged" } }
}
rule {
  condition { header_match { item: "^subject:.*\\[undecided\\]" } }
  condition { threat_category_in_list {} }
  action { reject { description: "Threat" } }
}
rule {
  condition { header_match { item: "^subject:.*\\[broken\\]" } }
  condition { header_match { item: "([" } }
  action { reject { description: "Broken" } }
}
rule { action { pass {} } }
)";

std::string message(const std::string& subject)
{
    return "From: a@client.test\r\nSubject: " + subject + "\r\n\r\nbody line\r\n";
}

const std::string sender = "a@client.test";
const std::string tagged_result = "From: a@client.test\r\nSubject: [tag] hello\r\nX-QuilD: tagged\r\n\r\nbody line\r\n";

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

struct run_result_t {
    int status = -1;
    std::string out;
    std::string err;
};

// A running quild-client with its output in files named after `tag`.
class client_run_t {
public:
    client_run_t(const std::string& dir, const std::string& tag, std::vector<std::string> args)
        : out_path_(dir + "/" + tag + ".out"), err_path_(dir + "/" + tag + ".err")
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        args.insert(args.begin(), client_path);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, client_path, &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }

    // Waits at most 20 s.
    run_result_t finish()
    {
        run_result_t result;
        if (pid_ <= 0)
            return result;
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        pid_ = -1;
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.out = read_file(out_path_);
        result.err = read_file(err_path_);
        return result;
    }

    ~client_run_t()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

private:
    std::string out_path_;
    std::string err_path_;
    pid_t pid_ = -1;
};

class NativeDaemon : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::access(client_path, X_OK) != 0)
            GTEST_SKIP() << "quild-client is not built";
        socket_path_ = "/tmp/quild-native-" + std::to_string(::getpid()) + ".sock";
        daemon_ = std::make_unique<daemon_under_test_t>("log_level: LOG_LEVEL_DEBUG\nactual_socket: \"" +
                                                        socket_path_ + "\"\n");
        ASSERT_TRUE(daemon_->wait_local(socket_path_)) << daemon_->log();
        rules_path_ = daemon_->directory() + "/rules.txt";
        write_file(rules_path_, rules_text);
    }

    void TearDown() override
    {
        if (!daemon_)
            return;
        EXPECT_EQ(daemon_->stop(), 107) << daemon_->log();
        EXPECT_NE(::access(socket_path_.c_str(), F_OK), 0);
    }

    // Arguments for one request of `message` from `from` to b@example.test,
    // then `extra`.
    std::vector<std::string> arguments(const std::string& tag, const std::string& message,
                                       const std::vector<std::string>& extra,
                                       const std::string& from = sender) const
    {
        const std::string message_path = daemon_->directory() + "/" + tag + ".eml";
        write_file(message_path, message);
        std::vector<std::string> args = {"--socket", socket_path_,        "--rules", rules_path_,
                                         "--message", message_path,       "--from",  from,
                                         "--rcpt",    "b@example.test",   "--output",
                                         daemon_->directory() + "/" + tag + ".changed"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    std::string changed(const std::string& tag) const
    {
        return read_file(daemon_->directory() + "/" + tag + ".changed");
    }

    std::string socket_path_;
    std::string rules_path_;
    std::unique_ptr<daemon_under_test_t> daemon_;
};

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

TEST_F(NativeDaemon, VerdictsAndReportsAsTheToolPrintsThem)
{
    const std::string ready_pass = "READY serial=1\nverdict: pass\nmessage: unchanged\n";
    const struct {
        const char* name;
        std::string message;
        std::vector<std::string> extra;
        std::string from;
        int status;
        // The tool's first lines, then parts of the rest.
        std::string head;
        std::vector<std::string> parts;
        std::string changed;
    } cases[] = {
        {"clean", message("hello"), {}, sender, 0, ready_pass, {"rule_set {\nrule {\n  action {\n    pass {"}, ""},
        {"spam", message("[spam] hello"), {}, sender, 0, "READY serial=1\nverdict: reject\nmessage: unchanged\n",
         {"description: \"Spam from the test\"", "mime_scan_report {\nmatch {\n  header_regex {\n"}, ""},
        {"sender blocked", message("hello"), {}, "blocked@client.test", 0,
         "READY serial=1\nverdict: reject\n", {"description: \"Sender blocked\""}, ""},
        {"recipient trap", message("hello"), {"--rcpt", "trap@example.test"}, sender, 0,
         "READY serial=1\nverdict: tempfail\n", {"description: \"Recipient trap\""}, ""},
        {"changed", message("[tag] hello"), {}, sender, 0,
         "READY serial=1\nverdict: pass\nmessage: changed, " + std::to_string(tagged_result.size()) + " bytes\n",
         {}, tagged_result},
        // A request of many frames is processed as one message.
        {"changed in pieces", message("[tag] hello"), {"--chunk-size", "5"}, sender, 0,
         "READY serial=1\nverdict: pass\nmessage: changed, " + std::to_string(tagged_result.size()) + " bytes\n",
         {}, tagged_result},
        {"serial", message("hello"), {"--serial", "42"}, sender, 0, "READY serial=42\nverdict: pass\n", {}, ""},
        // The undecided head rule comes back to the client program.
        {"undecided", message("[undecided] hello"), {}, sender, 0, "READY serial=1\nverdict: undecided\n",
         {"rule_set {\nrule {\n  condition {\n    threat_category_in_list {\n"}, ""},
        // A processing error passes the message unchecked, or is an ALARM
        // when the request asks so.
        {"processing error", message("[broken] hello"), {}, sender, 0,
         "READY serial=1\nverdict: none\nmessage: unchanged\nrule_set {\n}\n", {}, ""},
        {"processing error, blocked", message("[broken] hello"), {"--block-unchecked"}, sender, 1,
         "ALARM serial=1\nerror: EC_INVALID_ARGUMENT (60): header_match: Invalid argument\n", {}, ""},
    };
    for (const auto& c : cases) {
        const std::string tag = std::string("case") + std::to_string(&c - cases);
        const run_result_t r =
            client_run_t(daemon_->directory(), tag, arguments(tag, c.message, c.extra, c.from)).finish();
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out << r.err;
        EXPECT_EQ(r.out.substr(0, c.head.size()), c.head) << c.name << "\n" << r.out << r.err;
        for (const std::string& part : c.parts)
            EXPECT_TRUE(contains(r.out, part)) << c.name << ": no " << part << " in\n" << r.out;
        EXPECT_EQ(changed(tag), c.changed) << c.name;
        EXPECT_EQ(r.err, "") << c.name;
    }
    EXPECT_FALSE(contains(daemon_->log(), "Native client IPC: bad")) << daemon_->log();
}

TEST_F(NativeDaemon, TwoRequestsAtOnce)
{
    client_run_t spam(daemon_->directory(), "spam", arguments("spam", message("[spam] hello"), {"--serial", "7"}));
    client_run_t tagged(daemon_->directory(), "tagged", arguments("tagged", message("[tag] hello"), {"--serial", "8"}));
    const run_result_t first = spam.finish();
    const run_result_t second = tagged.finish();
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out.substr(0, 39), "READY serial=7\nverdict: reject\nmessage:") << first.out;
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out.substr(0, 45), "READY serial=8\nverdict: pass\nmessage: changed") << second.out;
    EXPECT_EQ(changed("tagged"), tagged_result);
}

TEST_F(NativeDaemon, NoDaemonOnThePath)
{
    std::vector<std::string> args = arguments("nowhere", message("hello"), {});
    args[1] = daemon_->directory() + "/nothing.sock";
    const run_result_t r = client_run_t(daemon_->directory(), "nowhere", args).finish();
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "quild-client: connect: No such file or directory\n");
}

} // namespace
} // namespace qd::standin
