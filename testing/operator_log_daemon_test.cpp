// Log lines that tell the operator what to fix, from the real daemon under
// the supervisor stand-in: the configured directories that are missing
// show as Warnings with their paths when the configuration is applied, and
// what the template library reports at the first repack reaches the
// daemon's own log format instead of raw standard error. Rule patterns
// that do not compile and archive passwords anyone can compute are named
// at each apply, while the MTA's reply names only the error's kind.
#include "testing/daemon_under_test.h"
#include "testing/miltertest_run.h"
#include "testing/supervised_daemon.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace qd::standin {
namespace {

using namespace std::chrono_literals;

using OperatorLogDaemon = supervised_spamd_test_t;

TEST_F(OperatorLogDaemon, MissingDirectoriesAndTemplatesAreNamedInTheLog)
{
    // Neither directory is ever created, so both settings point at paths that do not exist.
    const std::string templates = (dir.path / "no-templates").string();
    const std::string kuv = (dir.path / "no-kuv").string();
    start("rule { action { repack {} } }\n",
          "templates_dir: \"" + templates + "\"\nkuv_dir: \"" + kuv + "\"\nreport_languages { item: \"en\" }\n");
    // The predicate accepts any report, so this only waits until the first one arrives, at most 5
    // seconds.
    ASSERT_TRUE(daemon.wait_info([](const qz::QuilDAppInfo&) { return true; }, 5s)) << log();
    // The template warning arises only when a message is repacked, so the check has to finish
    // before the log is read below.
    const child_result_t checked = check("Subject: s\r\n\r\nbody\r\n")->wait();
    EXPECT_NE(checked.status, 0) << "the report could not be made: " << checked.out;

    const std::string text = log();
    // The last entry is spelled as std::string because a braced list in a range-for needs one
    // element type, and the other two are already strings.
    for (const std::string& line :
         {"Warning: Report templates not found: " + templates + "/server is not a directory (templates_dir)\n",
          "Warning: KUV: kuv_dir " + kuv + " is not a directory\n",
          std::string("Warning: Unable to locate file en/plain.tpl\n")})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    // The search is case-sensitive: the daemon's own lines say "Warning: ", so only a line in the
    // other spelling would match.
    EXPECT_EQ(text.find("WARNING: "), std::string::npos) << text;
}

int count_of(const std::string& text, const std::string& what)
{
    int n = 0;
    // The search resumes one character after each hit, so overlapping matches count: "aa" occurs
    // twice in "aaa".
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST(OperatorApplyWarnings, BadPatternsAndKeylessPasswordsAreNamedAndRepliesShowOnlyTheKind)
{
    if (::access(miltertest_path, X_OK) != 0)
        GTEST_SKIP() << "miltertest is not installed (Debian package miltertest)";
    const reserved_port_t port;
    // Rule 1 mixes a valid pattern with a bad one, rule 2 has a bad one, and rule 3 repacks with
    // an HMAC password that has no key. milter_block_unchecked turns the processing error into a
    // temporary failure the script can see.
    const std::string config = daemon_under_test_t::listener_text("milter_socket", port) +
                               "milter_block_unchecked: true\n"
                               "repack_password { type: HMAC }\n"
                               "milter_rule_set {\n"
                               "  rule { condition { attachment_name_match { item: \"ok\" item: \"([\" } }"
                               "         action { reject {} } }\n"
                               "  rule { condition { smtp_mail_from_match { item: \"a(\" } } action { pass {} } }\n"
                               "  rule { action { repack {} } }\n"
                               "  rule { action { pass {} } }\n"
                               "}\n";
    daemon_under_test_t daemon(config);
    ASSERT_TRUE(daemon.wait_tcp(port)) << daemon.log();
    // The steps are written out instead of using send_message, which would insist on CONTINUE at
    // each one. The replies in between are still read, so that the reply tested after eom is the
    // one to end of message. The expected text is just "Invalid argument", without the pattern or
    // rule.
    const std::string script = R"lua(
local conn = open_session("127.0.0.1")
check(mt.mailfrom(conn, "<a@client.test>"), "mailfrom")
mt.getreply(conn)
check(mt.rcptto(conn, "<b@example.test>"), "rcptto")
mt.getreply(conn)
check(mt.header(conn, "Subject", "hello"), "header")
mt.getreply(conn)
check(mt.eoh(conn), "eoh")
mt.getreply(conn)
check(mt.bodystring(conn, "body\r\n"), "body")
mt.getreply(conn)
check(mt.eom(conn), "eom")
expect(mt.getreply(conn), SMFIR_REPLYCODE, "eom")
if not mt.eom_check(conn, MT_SMTPREPLY, "451", "4.7.0", "Invalid argument") then error("reply text") end
print("script done")
)lua";
    // The -D definition sets the variable sock, which the prelude's open_session connects to.
    const child_result_t r =
        run_miltertest(daemon.directory(), script, {"sock=inet:" + std::to_string(port) + "@127.0.0.1"});
    EXPECT_EQ(r.status, 0) << r.out << "\n" << daemon.log();
    // Printed by the script's last statement, so it proves that no step before it ended the run.
    EXPECT_NE(r.out.find("script done"), std::string::npos) << r.out;
    EXPECT_EQ(daemon.stop(), 107) << daemon.log();

    // Taken after the stop, so the counts below cover the whole run, including the message that
    // made a rule fail.
    const std::string log = daemon.log();
    // Exactly one: the warning belongs to applying the configuration and must not be repeated when
    // a message reaches the rule. Rules are numbered from 1.
    EXPECT_EQ(count_of(log, "Warning: milter_rule_set rule 1: attachment_name_match pattern '([' does not compile: "),
              1)
        << log;
    EXPECT_EQ(count_of(log, "Warning: milter_rule_set rule 2: smtp_mail_from_match pattern 'a(' does not compile: "), 1)
        << log;
    EXPECT_EQ(count_of(log, "Warning: milter_rule_set rule 3: repack: repack_password HMAC has no secret_key, anyone "
                            "can compute the archive password\n"),
              1)
        << log;
    // Two in total, so the valid pattern "ok" beside the bad one in rule 1 is not reported.
    EXPECT_EQ(count_of(log, "does not compile"), 2) << log;
    // Still accepted: the rule fails at use, as before.
    EXPECT_NE(log.find("Ready for service"), std::string::npos) << log;
}

TEST(OperatorHealthChecks, AConnectAndCloseIsANoticeNotAnError)
{
    const reserved_port_t milter, spamd, rspamd;
    daemon_under_test_t daemon(daemon_under_test_t::listener_text("milter_socket", milter) +
                               daemon_under_test_t::listener_text("spamd_socket", spamd) +
                               daemon_under_test_t::listener_text("rspamd_socket", rspamd));
    for (const unsigned short port : {milter.number(), spamd.number(), rspamd.number()}) {
        ASSERT_TRUE(daemon.wait_tcp(port)) << daemon.log();
        // Connects and closes without sending a byte, as a port probe does.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    // The daemon notices the closed connections in its own time, so the log is polled until the
    // deadline rather than read once.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    const auto all_seen = [&] {
        const std::string log = daemon.log();
        for (const char* server : {"milter", "spamd", "rspamd"})
            if (log.find(std::string("Notice: ") + server +
                         " server: connection closed without a request (a health check?): 127.0.0.1:") ==
                std::string::npos)
                return false;
        return true;
    };
    while (!all_seen() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    // Evaluated once more after the loop, so notices that arrived during the last sleep still
    // count.
    EXPECT_TRUE(all_seen()) << daemon.log();
    EXPECT_EQ(daemon.stop(), 107) << daemon.log();
    // Read after the stop, so an error logged while shutting down would fail the test as well.
    EXPECT_EQ(daemon.log().find("Error: "), std::string::npos) << daemon.log();
}

TEST(OperatorStopWarnings, ASocketFileTheAccountCannotRemoveIsNamed)
{
    // Binding as root and then running as uid 65534 takes the right to change accounts.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the daemon binds as root and stops as another account";
    // A directory of root's, which the daemon's account can pass through
    // but not write: the socket made there as root stays at the stop.
    temp_dir_t sockets("quild-root-sockets-");
    ::chmod(sockets.path.c_str(), 0755);
    const std::string path = (sockets.path / "quild.sock").string();
    daemon_under_test_t daemon("run_as_user { uid: 65534 }\nactual_socket: \"" + path + "\"\n");
    ASSERT_TRUE(daemon.wait_local(path)) << daemon.log();
    // Removal is attempted at the stop, so the warning can be looked for only afterwards.
    EXPECT_EQ(daemon.stop(), 107) << daemon.log();
    const std::string log = daemon.log();
    // Unlinking needs write permission on the directory, not on the file; mode 0755 gives that to
    // root alone, hence "Permission denied".
    EXPECT_EQ(count_of(log, "Warning: Cannot remove socket file " + path + ": Permission denied\n"), 1) << log;
}

} // namespace
} // namespace qd::standin
