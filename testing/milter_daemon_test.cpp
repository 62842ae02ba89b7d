// The milter front end end to end: opendkim's miltertest, a real MTA-side
// implementation of the protocol, drives the real daemon under the
// supervisor stand-in over TCP and over a local socket, and the verdicts
// come from the configuration's milter rule set. Skipped when miltertest is
// not installed.
#include "testing/daemon_under_test.h"
#include "testing/default_config.h"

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

const char* const miltertest_path = "/usr/bin/miltertest";

// Subject markers select the verdict; a folded X-Folded field is matched
// across its line break; [tag] adds a field and rewrites the Subject.
std::string config_text(unsigned short port, const std::string& local_path)
{
    return R"(log_level: LOG_LEVEL_DEBUG
milter_socket {
  socket { ip { address: "127.0.0.1" port: )" +
           std::to_string(port) + R"( } }
  socket { local: ")" + local_path + R"(" }
}
milter_rule_set {
  rule {
    condition { header_match { item: "^subject:.*\\[reject\\]" } }
    action { reject { description: "Rejected by the test" } }
  }
  rule {
    condition { header_match { item: "^subject:.*\\[tempfail\\]" } }
    action { tempfail { description: "Try again later" } }
  }
  rule {
    condition { header_match { item: "^subject:.*\\[discard\\]" } }
    action { discard {} }
  }
  rule {
    condition { header_match { item: "^x-folded:\\s*first line\\s+second line$" } }
    action { reject { description: "Folded field matched" } }
  }
  rule {
    condition { header_match { item: "^subject:.*\\[tag\\]" } }
    action { add_header { name: "X-QuilD" value: "tagged" } }
  }
  rule {
    condition { header_match { item: "^subject:.*\\[tag\\]" } }
    action { change_header { name: "Subject" value_components { literal: "[seen] " } value_components { original_value {} } } }
  }
  rule { action { pass {} } }
}
)";
}

// One connection, HELO once, then one message per verdict. `sep` says how
// messages follow each other: "abort" (ABORT after each, as Postfix does)
// or "mail" (the next MAIL right after the verdict).
const char* const script = R"lua(
local function check(result, what)
  if result ~= nil then error(what .. ": " .. tostring(result)) end
end
local function expect(reply, wanted, what)
  if reply ~= wanted then error(what .. ": reply " .. tostring(reply)) end
end
local function yes(value, what)
  if not value then error(what) end
end

local conn = mt.connect(sock, 40, 0.05)
if conn == nil then error("connect") end
check(mt.negotiate(conn, nil, nil, nil), "negotiate")
check(mt.conninfo(conn, "client.test", "unspec"), "conninfo")
expect(mt.getreply(conn), SMFIR_CONTINUE, "conninfo")
check(mt.helo(conn, "client.test"), "helo")
expect(mt.getreply(conn), SMFIR_CONTINUE, "helo")

local count = 0
local function message(fields, verdict, what)
  if count > 0 and sep == "abort" then check(mt.abort(conn), "abort") end
  count = count + 1
  check(mt.mailfrom(conn, "<a@client.test>"), "mailfrom")
  expect(mt.getreply(conn), SMFIR_CONTINUE, what .. " mailfrom")
  check(mt.rcptto(conn, "<b@example.test>"), "rcptto")
  expect(mt.getreply(conn), SMFIR_CONTINUE, what .. " rcptto")
  check(mt.data(conn), "data")
  expect(mt.getreply(conn), SMFIR_CONTINUE, what .. " data")
  for _, field in ipairs(fields) do
    check(mt.header(conn, field[1], field[2]), "header")
    expect(mt.getreply(conn), SMFIR_CONTINUE, what .. " header")
  end
  check(mt.eoh(conn), "eoh")
  expect(mt.getreply(conn), SMFIR_CONTINUE, what .. " eoh")
  check(mt.bodystring(conn, "hello\r\n"), "body")
  expect(mt.getreply(conn), SMFIR_CONTINUE, what .. " body")
  check(mt.eom(conn), "eom")
  expect(mt.getreply(conn), verdict, what)
end

message({{"From", "a@client.test"}, {"Subject", "[tag] hello"}}, SMFIR_ACCEPT, "tag")
yes(mt.eom_check(conn, MT_HDRADD, "X-QuilD", "tagged"), "tag: no X-QuilD added")
yes(mt.eom_check(conn, MT_HDRCHANGE, "Subject", "[seen] [tag] hello"), "tag: Subject not changed")
yes(not mt.eom_check(conn, MT_BODYCHANGE), "tag: body changed")

message({{"Subject", "[reject] hello"}}, SMFIR_REPLYCODE, "reject")
yes(mt.eom_check(conn, MT_SMTPREPLY, "541", "5.7.0", "Rejected by the test"), "reject: reply")
yes(not mt.eom_check(conn, MT_HDRADD), "reject: a field added")

message({{"Subject", "[tempfail] hello"}}, SMFIR_REPLYCODE, "tempfail")
yes(mt.eom_check(conn, MT_SMTPREPLY, "451", "4.7.0", "Try again later"), "tempfail: reply")

message({{"Subject", "[discard] hello"}}, SMFIR_DISCARD, "discard")

message({{"Subject", "folded"}, {"X-Folded", "first line\r\n\tsecond line"}}, SMFIR_REPLYCODE, "folded CR LF")
yes(mt.eom_check(conn, MT_SMTPREPLY, "541", "5.7.0", "Folded field matched"), "folded CR LF: reply")

-- Postfix hands folded values over with bare LF.
message({{"Subject", "folded"}, {"X-Folded", "first line\n second line"}}, SMFIR_REPLYCODE, "folded LF")
yes(mt.eom_check(conn, MT_SMTPREPLY, "541", "5.7.0", "Folded field matched"), "folded LF: reply")

message({{"Subject", "plain"}, {"X-Folded", "first line"}}, SMFIR_ACCEPT, "plain")
yes(not mt.eom_check(conn, MT_HDRADD), "plain: a field added")
yes(not mt.eom_check(conn, MT_HDRCHANGE), "plain: a field changed")

check(mt.disconnect(conn), "disconnect")
mt.echo("script done after " .. count .. " messages")
)lua";

// The embedded default rule set: X-Spam-Flag tags, [spam] is rejected.
const char* const default_rules_script = R"lua(
local conn = mt.connect(sock, 40, 0.05)
if conn == nil then error("connect") end
if mt.negotiate(conn, nil, nil, nil) ~= nil then error("negotiate") end
local function message(subject, flag)
  mt.mailfrom(conn, "<a@client.test>")
  mt.rcptto(conn, "<b@example.test>")
  mt.header(conn, "Subject", subject)
  if flag then mt.header(conn, "X-Spam-Flag", flag) end
  mt.eoh(conn)
  mt.bodystring(conn, "hello\r\n")
  mt.eom(conn)
  return mt.getreply(conn)
end
if message("demo", "YES") ~= SMFIR_ACCEPT then error("flagged: not accepted") end
if mt.getheader(conn, "X-QuilD", 0) ~= "spam" then error("flagged: no X-QuilD") end
mt.abort(conn)
if message("[spam] demo", nil) ~= SMFIR_REPLYCODE then error("spam: no reply code") end
if not mt.eom_check(conn, MT_SMTPREPLY, "541", "5.7.0", "Spam") then error("spam: reply") end
mt.abort(conn)
if message("demo", "NO") ~= SMFIR_ACCEPT then error("plain: not accepted") end
if mt.eom_check(conn, MT_HDRADD) then error("plain: a field added") end
mt.disconnect(conn)
mt.echo("script done")
)lua";

std::string read_file(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

int count_of(const std::string& text, const std::string& what)
{
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Runs the script with `defines` ("name=value" each); returns miltertest's
// exit status and leaves its output in `output`.
int run_miltertest(const std::string& dir, const char* script, const std::vector<std::string>& defines,
                   std::string& output)
{
    const std::string script_path = dir + "/session.lua";
    const std::string wrapper_path = dir + "/wrapper.lua";
    const std::string output_path = dir + "/miltertest.out";
    std::ofstream(script_path) << script;
    // A Lua error makes miltertest exit 1 silently: print it.
    std::ofstream(wrapper_path) << "local ok, err = pcall(dofile, \"" << script_path
                                << "\")\nif not ok then print(\"LUA ERROR: \" .. tostring(err)) os.exit(1) end\n";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> args = {miltertest_path, "-s", wrapper_path};
    for (const std::string& d : defines) {
        args.push_back("-D");
        args.push_back(d);
    }
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, miltertest_path, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    output = read_file(output_path);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct session_t {
    const char* name;
    bool local;
    const char* separator;
};

void PrintTo(const session_t& s, std::ostream* os)
{
    *os << s.name;
}

class MilterDaemon : public ::testing::TestWithParam<session_t> {};

TEST_P(MilterDaemon, VerdictsFromTheRuleSetOnOneConnection)
{
    if (::access(miltertest_path, X_OK) != 0)
        GTEST_SKIP() << "miltertest is not installed";
    const session_t& s = GetParam();
    const unsigned short port = daemon_under_test_t::free_tcp_port();
    const std::string local_path = "/tmp/quild-milter-" + std::to_string(::getpid()) + "-" + s.name + ".sock";
    daemon_under_test_t daemon(config_text(port, local_path));
    ASSERT_TRUE(daemon.wait_tcp(port)) << daemon.log();
    ASSERT_TRUE(daemon.wait_local(local_path)) << daemon.log();

    const std::string sock = s.local ? "unix:" + local_path : "inet:" + std::to_string(port) + "@127.0.0.1";
    std::string output;
    EXPECT_EQ(run_miltertest(daemon.directory(), script, {"sock=" + sock, std::string("sep=") + s.separator}, output), 0)
        << output << "\n"
        << daemon.log();
    EXPECT_NE(output.find("script done after 7 messages"), std::string::npos) << output;

    EXPECT_EQ(daemon.stop(), 107) << daemon.log();
    const std::string log = daemon.log();
    // The HELO came once and outlived every ABORT: no reset of the
    // connection, no failure.
    EXPECT_EQ(count_of(log, "): helo: client.test\n"), 1) << log;
    EXPECT_EQ(count_of(log, "): reset connection\n"), 0) << log;
    EXPECT_EQ(count_of(log, "Processing started\n"), 7) << log;
    EXPECT_EQ(log.find("Error: "), std::string::npos) << log;
    // The local socket file goes with its listener.
    EXPECT_NE(::access(local_path.c_str(), F_OK), 0);
}

INSTANTIATE_TEST_SUITE_P(Sessions, MilterDaemon,
                         ::testing::Values(session_t{"tcp_abort", false, "abort"},
                                           session_t{"tcp_next_mail", false, "mail"},
                                           session_t{"local_abort", true, "abort"},
                                           session_t{"local_next_mail", true, "mail"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MilterDaemonDefaultConfig, ItsRuleSetDecidesWithWhatIsImplemented)
{
    if (::access(miltertest_path, X_OK) != 0)
        GTEST_SKIP() << "miltertest is not installed";
    // The embedded configuration on a port of the test's own, without the
    // other listeners (a demo may be holding them).
    qz::QuilDConfig config = default_config();
    const unsigned short port = daemon_under_test_t::free_tcp_port();
    config.mutable_milter_socket()->mutable_socket(0)->mutable_ip()->set_port(port);
    for (const int field : {qz::QuilDConfig::kSpamdSocketFieldNumber, qz::QuilDConfig::kRspamdSocketFieldNumber,
                            qz::QuilDConfig::kActualSocketFieldNumber})
        config.GetReflection()->ClearField(&config, config.GetDescriptor()->FindFieldByNumber(field));
    daemon_under_test_t daemon(config.DebugString());
    ASSERT_TRUE(daemon.wait_tcp(port)) << daemon.log();
    std::string output;
    EXPECT_EQ(run_miltertest(daemon.directory(), default_rules_script,
                             {"sock=inet:" + std::to_string(port) + "@127.0.0.1"}, output),
              0)
        << output << "\n"
        << daemon.log();
    EXPECT_NE(output.find("script done"), std::string::npos) << output;
    EXPECT_EQ(daemon.stop(), 107) << daemon.log();
    EXPECT_EQ(daemon.log().find("Error: "), std::string::npos) << daemon.log();
}

} // namespace
} // namespace qd::standin
