// URL-category verdicts through the real daemon under the supervisor
// stand-in: a signed category directory made by the test writer, a rule
// refusing one category, messages sent by spamc and by miltertest; and the
// engine's states reaching the stand-in as info notifications. Skipped
// where spamc or miltertest is missing.
#include "testing/child_process.h"
#include "testing/daemon_test.h"
#include "testing/default_config.h"
#include "testing/kuv_category_dir.h"
#include "testing/message_text.h"
#include "testing/miltertest_run.h"
#include "testing/test_files.h"
#include "testing/wire_exchange.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <filesystem>

namespace qd::standin {
namespace {

const char* const spamc_path = "/usr/bin/spamc";

// The second rule has no condition and takes whatever the first did not refuse, so it has to stay
// last. Both listeners get these same rules.
const std::string refuse_adult = R"(
  rule { condition { url_category_in_list { item: UC_ADULT_CONTENT } } action { reject { description: "Adult URL" } } }
  rule { action { pass {} } }
)";

std::string message_with(const std::string& body)
{
    return "From: a@client.test\r\nSubject: links\r\n\r\n" + body + "\r\n";
}

// The URL only in a sub-part's header: not searched.
const std::string in_part_header =
    "From: a@client.test\r\nSubject: parts\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
    "Content-Type: text/plain\r\nContent-Description: http://adult.example/\r\n\r\nno links\r\n--b--\r\n";

// Tests call `start` themselves instead of relying on SetUp, so that they can skip before a
// directory or daemon exists, and can add configuration lines of their own.
class UrlCategoryDaemon : public daemon_test_t<> {
protected:
    void start(const std::string& extra = "")
    {
        // The process id keeps test programs running at the same time apart; tests within one
        // process reuse the name, which TearDown frees.
        dir_ = "/tmp/quild-kuv-test-" + std::to_string(::getpid());
        // A fatal assertion returns only from the function it stands in, so the failure has to be
        // passed on here, and again by each caller of `start`.
        ASSERT_NO_FATAL_FAILURE(make_category_dir(dir_));
        daemon_ = std::make_unique<daemon_under_test_t>(
            "log_level: LOG_LEVEL_DEBUG\nkuv_dir: \"" + dir_ +
            "\"\nspamd_mail_max_level: 8\nmilter_mail_max_level: 8\n" + extra +
            daemon_under_test_t::listener_text("spamd_socket", spamd_port_) + "spamd_rule_set {" + refuse_adult +
            "}\n" + daemon_under_test_t::listener_text("milter_socket", milter_port_) + "milter_rule_set {" +
            refuse_adult + "}\n");
        // Both listeners must answer before a test sends anything; on failure the daemon's log is
        // printed.
        ASSERT_TRUE(daemon_->wait_tcp(spamd_port_)) << daemon_->log();
        ASSERT_TRUE(daemon_->wait_tcp(milter_port_)) << daemon_->log();
    }

    void TearDown() override
    {
        // The base class goes first, so the category directory is still in place while it runs.
        daemon_test_t::TearDown();
        // Empty when the test was skipped before `start`; without this check the second removal
        // would then aim at a file ".json" in the working directory.
        if (!dir_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(dir_, ignored);
            // This file lies beside the directory, not in it, so remove_all does not reach it.
            std::filesystem::remove(dir_ + ".json", ignored);
        }
    }

    reserved_port_t spamd_port_, milter_port_;
    std::string dir_;
};

TEST_F(UrlCategoryDaemon, SpamcSeesTheCategoryVerdict)
{
    if (::access(spamc_path, X_OK) != 0)
        GTEST_SKIP() << "spamc is not installed (Debian package spamc)";
    ASSERT_NO_FATAL_FAILURE(start());
    // spamc -c prints score and threshold: a reject shows as "1.0/0.0" with exit status 1, a pass
    // as "0.0/1.0" with 0. The disguised forms all come down to the listed host: %2e is a dot, and
    // the HTML references spell "h", ":", "/" and ".". The white-listed case uses that same host,
    // so its path alone makes the difference.
    const struct {
        const char* name;
        std::string message;
        std::string out;
        int status;
    } cases[] = {
        {"listed url", message_with("see http://www.adult.example/page"), "1.0/0.0\n", 1},
        {"listed url written to hide its host", message_with("see http://ADULT%2eexample../page"), "1.0/0.0\n", 1},
        {"listed url behind HTML references",
         "From: a@client.test\r\nSubject: links\r\nContent-Type: text/html\r\n\r\n"
         "<a href=\"&#104;ttp&#58;&sol;/www&period;adult.example/\">x</a>\r\n",
         "1.0/0.0\n", 1},
        {"white-listed url", message_with("see http://adult.example/fine/x"), "0.0/1.0\n", 0},
        {"other url", message_with("see http://clean.example/"), "0.0/1.0\n", 0},
        {"no url", message_with("nothing"), "0.0/1.0\n", 0},
        {"url in a part header", in_part_header, "0.0/1.0\n", 0},
    };
    for (const auto& c : cases) {
        // With -x spamc reports a failed exchange through its exit status instead of treating the
        // message as not spam, so a broken daemon cannot look like a pass.
        const child_result_t r =
            run_child({spamc_path, "-x", "-c", "-d", "127.0.0.1", "-p", std::to_string(spamd_port_)},
                      child_options_t().with_input(c.message));
        EXPECT_EQ(r.out, c.out) << c.name << "\n" << r.err << daemon_->log();
        EXPECT_EQ(r.status, c.status) << c.name;
    }
    // Read after the loop, so the check for errors covers all the cases above.
    const std::string log = daemon_->log();
    EXPECT_NE(log.find("KUV database loaded: " + dir_ + "/adult.kuv"), std::string::npos) << log;
    EXPECT_EQ(log.find("Error: "), std::string::npos) << log;
}

// A message with more distinct URLs than are looked up is not checked:
// with spamd_block_unchecked spamd answers EX_UNAVAILABLE, whatever its
// URLs' categories, and the next message is checked as usual.
TEST_F(UrlCategoryDaemon, TooManyDistinctUrlsTakeTheUncheckedPath)
{
    if (::access(spamc_path, X_OK) != 0)
        GTEST_SKIP() << "spamc is not installed (Debian package spamc)";
    ASSERT_NO_FATAL_FAILURE(start("spamd_block_unchecked: true\n"));
    // This URL and the hosts h0 to h9999 make 10001 distinct ones, just one over the limit of
    // 10000 that the warning names. None is the listed host, so the refusal cannot come from a
    // category.
    std::string body = "see http://clean.example/\r\n";
    for (int i = 0; i < 10000; ++i)
        body += "http://h" + std::to_string(i) + ".example/\r\n";
    // spamc hides the status behind its own exit code: the wire shows it.
    const std::string message = message_with(body);
    EXPECT_EQ(exchange_on(connect_loopback(spamd_port_), spamc_request("CHECK", message), {.half_close = true}),
              "SPAMD/1.5 69 EX_UNAVAILABLE\r\n")
        << daemon_->log();
    // The next message is checked as usual.
    const child_result_t next =
        run_child({spamc_path, "-x", "-c", "-d", "127.0.0.1", "-p", std::to_string(spamd_port_)},
                  child_options_t().with_input(message_with("see http://www.adult.example/page")));
    // A normal verdict here shows that the limit counts per message and leaves nothing behind.
    EXPECT_EQ(next.out, "1.0/0.0\n") << next.err << daemon_->log();
    // The whole log once the daemon has ended.
    EXPECT_EQ(daemon_->stop(), 107);
    const std::string log = daemon_->log();
    // Exactly one: the warning comes once for the whole message, and the small message after it
    // adds none.
    EXPECT_EQ(count_of(log, "Warning: KUV scanner: more than 10000 distinct URLs in one message"), 1) << log;
    EXPECT_NE(log.find("KUV: Scan limit reached"), std::string::npos) << log;
}

TEST_F(UrlCategoryDaemon, MiltertestSeesTheCategoryVerdict)
{
    if (::access(miltertest_path, X_OK) != 0)
        GTEST_SKIP() << "miltertest is not installed";
    ASSERT_NO_FATAL_FAILURE(start());
    // All three messages use one connection, with an abort after each to end that message without
    // closing the session. The reply check expects the rule's description as the text of the
    // refusal.
    const char* const script = R"lua(
local conn = open_session("unspec")
local function message(body, verdict, what)
  send_message(conn, {{"Subject", "links"}}, body, verdict, what)
  check(mt.abort(conn), "abort")
end
message("see http://adult.example/x\r\n", SMFIR_REPLYCODE, "listed")
if not mt.eom_check(conn, MT_SMTPREPLY, "541", "5.7.0", "Adult URL") then error("listed: reply") end
message("see http://clean.example/\r\n", SMFIR_ACCEPT, "clean")
message("no link\r\n", SMFIR_ACCEPT, "none")
check(mt.disconnect(conn), "disconnect")
mt.echo("script done")
)lua";
    const child_result_t r =
        run_miltertest(daemon_->directory(), script, {"sock=inet:" + std::to_string(milter_port_) + "@127.0.0.1"});
    EXPECT_EQ(r.status, 0) << r.out << "\n" << daemon_->log();
    // The last line the script prints, which proves that it ran to its end and did not merely exit
    // with status 0.
    EXPECT_NE(r.out.find("script done"), std::string::npos) << r.out;
}

// The engine's state reaches the stand-in: 13 before any lookup, 10 after
// the first lookup without kuv_dir, 102 for a path that is no directory.
TEST(UrlCategoryDaemonStates, ReachTheSupervisorAsInfo)
{
    if (::access(spamc_path, X_OK) != 0)
        GTEST_SKIP() << "spamc is not installed (Debian package spamc)";
    temp_dir_t dir("quild-kuv-states-");
    const reserved_port_t port;
    // Leaves out kuv_dir on purpose: the first two states depend on its absence.
    qz::QuilDConfig config = parse_config_text("log_level: LOG_LEVEL_DEBUG\nspamd_mail_max_level: 8\n" +
                                               daemon_under_test_t::listener_text("spamd_socket", port) +
                                               "spamd_rule_set {" + refuse_adult + "}\n");
    // The test's own user id, so the daemon is not asked to become another user. Its log goes to
    // standard error, which `stderr_path` below directs to the file that failed checks print.
    config.mutable_run_as_user()->set_uid(::getuid());
    config.mutable_actual_log()->set_type(qz::Log::STDERR);
    korad_options_t options;
    options.daemon_path = QD_BINARY_DIR "/core/tavri-quild";
    options.stderr_path = dir.path.string() + "/daemon.log";
    korad_t korad(options);
    korad.start();
    // Infos come at every configuration and at every change of state: the
    // one wanted may follow others.
    auto kuv_state = [&](int wanted) -> int {
        int state = -1;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (state != wanted && std::chrono::steady_clock::now() < until) {
            const auto info =
                korad.receive_tag(qz::QuilD2KoradMessage::MY_INFO_NOTIFICATION, config, std::chrono::seconds(10));
            if (!info)
                break;
            state = info->info().kuv_state();
        }
        return state;
    };
    const std::string log_path = options.stderr_path;
    // Has to come before any message is sent, since the first lookup changes the state.
    ASSERT_EQ(kuv_state(qz::EC_UNKNOWN_STATE), qz::EC_UNKNOWN_STATE) << read_file(log_path);

    const child_result_t r = run_child({spamc_path, "-x", "-c", "-d", "127.0.0.1", "-p", std::to_string(port)},
                                       child_options_t().with_input(message_with("http://adult.example/")));
    EXPECT_EQ(r.status, 74) << r.out << r.err; // the lookup failed: EX_UNAVAILABLE, which spamc cannot read
    // The configuration is unchanged; sending it again prompts another info, which now carries the
    // state left by the failed lookup.
    korad.send_config(config);
    EXPECT_EQ(kuv_state(qz::EC_NOT_INSTALLED), qz::EC_NOT_INSTALLED) << read_file(log_path);

    // The log file serves as a path that exists but is no directory. No message follows: the new
    // configuration alone has to bring the state.
    config.set_kuv_dir(options.stderr_path);
    korad.send_config(config);
    EXPECT_EQ(kuv_state(qz::EC_BAD_CONFIG), qz::EC_BAD_CONFIG) << read_file(log_path);

    korad.signal(SIGTERM);
    EXPECT_EQ(korad.wait_exit(std::chrono::seconds(10)), 107) << read_file(log_path);
}

} // namespace
} // namespace qd::standin
