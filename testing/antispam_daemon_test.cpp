// Spam-score verdicts end to end: the real daemon under the supervisor
// stand-in asks it for ULM's path, sends each message to `ulm-standin`,
// which scores it by its X-Test-Score field, and answers spamc, an rspamd
// request and miltertest with the verdict and the score. ULM going away in
// the middle of a check fails that message only; a ULM that never answers,
// or never accepts, holds a message no longer than the scan time-out and
// the daemon serves on meanwhile.
#include "testing/child_process.h"
#include "testing/daemon_test.h"
#include "testing/miltertest_run.h"
#include "testing/test_rules.h"
#include "testing/ulm_standin_process.h"
#include "testing/wire_exchange.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>
#include <unistd.h>

namespace qd::standin {
namespace {

using namespace test_rules;

const char* const spamc_path = "/usr/bin/spamc";

// Above 0.7 (X-Test-Score 100 gives 0.8) is rejected; for milter, below
// 0.1 passes with a tag; the rest passes.
const std::string reject_above =
    "rule {\n  condition { total_spam_score_gt: 0.7 }\n  action { reject { description: \"Spam score\" } }\n}\n";
const std::string tag_below = "rule {\n  condition { total_spam_score_lt: 0.1 }\n"
                              "  action { add_header { name: \"X-QuilD-Score\" value: \"low\" } }\n}\n";

std::string message(const std::string& score, const std::string& extra = {})
{
    return "From: a@client.test\r\nSubject: scored\r\nX-Test-Score: " + score + "\r\n" + extra + "\r\nbody line\r\n";
}

// Every byte of the reply until the daemon closes (10 s at most).
std::string talk(unsigned short port, const std::string& request)
{
    return exchange_on(connect_loopback(port), request, {.wait = std::chrono::seconds(10), .reset_is_close = true});
}

// How long rspamd requests may wait for ULM, in milliseconds.
const int rspamd_scan_timeout = 2000;

std::string rspamd_check(const std::string& body)
{
    return "CHECK RSPAMC/1.3\r\nContent-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::vector<std::string> with_verbose(std::vector<std::string> arguments)
{
    arguments.insert(arguments.begin(), "--verbose");
    return arguments;
}

class AntispamDaemon : public daemon_test_t<> {
protected:
    explicit AntispamDaemon(std::vector<std::string> ulm_arguments = {})
        : ulm(dir.path.string() + "/ulm.sock", with_verbose(std::move(ulm_arguments)))
    {
    }

    temp_dir_t dir;
    // Verbose: it writes every request it receives.
    ulm_standin_process_t ulm;
    reserved_port_t spamd_port, rspamd_port, milter_port;

    void SetUp() override
    {
        errors_expected_ = false;
        ASSERT_TRUE(ulm.start());
        korad_options_t options;
        options.antispam_socket = ulm.path();
        daemon_ = std::make_unique<daemon_under_test_t>(
            "log_level: LOG_LEVEL_DEBUG\nrspamd_scan_timeout: " + std::to_string(rspamd_scan_timeout) + "\n" +
                daemon_under_test_t::listener_text("spamd_socket", spamd_port) +
                daemon_under_test_t::listener_text("rspamd_socket", rspamd_port) +
                daemon_under_test_t::listener_text("milter_socket", milter_port) +
                rule_set("spamd_rule_set", {reject_above, pass}) + rule_set("rspamd_rule_set", {reject_above, pass}) +
                rule_set("milter_rule_set", {reject_above, tag_below, pass}),
            options);
        ASSERT_TRUE(daemon_->wait_tcp(spamd_port)) << daemon_->log();
        ASSERT_TRUE(daemon_->wait_tcp(rspamd_port)) << daemon_->log();
        ASSERT_TRUE(daemon_->wait_tcp(milter_port)) << daemon_->log();
    }

    void TearDown() override
    {
        daemon_test_t::TearDown();
        ulm.stop();
    }

    child_result_t spamc(const std::vector<std::string>& options, const std::string& input)
    {
        std::vector<std::string> args = {
            spamc_path, "-x", "-l", "-d", "127.0.0.1", "-p", std::to_string(spamd_port.number())};
        args.insert(args.end(), options.begin(), options.end());
        return run_child(args, child_options_t().with_input(input));
    }

    bool have_spamc() { return ::access(spamc_path, X_OK) == 0; }
};

TEST_F(AntispamDaemon, SpamcSeesTheScoreAndTheVerdict)
{
    if (!have_spamc())
        GTEST_SKIP() << "spamc is not installed (Debian package spamc)";
    struct case_t {
        const char* name;
        std::vector<std::string> options;
        std::string input;
        std::string out;
        int status;
    };
    const case_t cases[] = {
        {"check above", {"-c"}, message("100"), "0.8/0.0\n", 1},
        {"check between", {"-c"}, message("10"), "0.2/1.0\n", 0},
        {"check negative", {"-c"}, message("-3"), "0.0/1.0\n", 0},
        {"report above", {"-R"}, message("100"), "0.8/0.0\nThe message is recognized as malicious\r\n", 0},
        {"report between", {"-R"}, message("32"), "0.5/1.0\nThe message is clean\r\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const child_result_t r = spamc(c.options, c.input);
        EXPECT_EQ(r.out, c.out) << r.err << daemon_->log();
        EXPECT_EQ(r.status, c.status) << r.err;
    }
    // One link to ULM served every check.
    EXPECT_EQ(count_of(daemon_->log(), "Antispam client created"), 1) << daemon_->log();
    EXPECT_EQ(count_of(daemon_->log(), "Antispam state Subsystem state is unknown -> Success"), 1) << daemon_->log();
}

TEST_F(AntispamDaemon, RspamdReplyCarriesTheScore)
{
    auto request = [](const std::string& body) {
        return "CHECK RSPAMC/1.3\r\nContent-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    EXPECT_EQ(talk(rspamd_port, request(message("100"))),
              "RSPAMD/1.1 0 EX_OK\r\nMetric: default; true; 0.800000 / 0.000000 / 0.000000\r\n"
              "Action: reject\r\nMessage: Spam score\r\n")
        << daemon_->log();
    EXPECT_EQ(talk(rspamd_port, request(message("50"))),
              "RSPAMD/1.1 0 EX_OK\r\nMetric: default; false; 0.633140 / 1.000000 / 1.000000\r\n"
              "Action: no action\r\n")
        << daemon_->log();
}

TEST_F(AntispamDaemon, MilterRuleOnTheScoreRejects)
{
    if (::access(miltertest_path, X_OK) != 0)
        GTEST_SKIP() << "miltertest is not installed (Debian package miltertest)";
    const char* const script = R"lua(
local conn = open_session("unspec")
local function message(score, verdict, what)
  send_message(conn, {{"From", "a@client.test"}, {"X-Test-Score", score}}, "hello\r\n", verdict, what)
  check(mt.abort(conn), "abort")
end
message("100", SMFIR_REPLYCODE, "above")
if not mt.eom_check(conn, MT_SMTPREPLY, "541", "5.7.0", "Spam score") then error("above: reply") end
message("-1", SMFIR_ACCEPT, "low")
if not mt.eom_check(conn, MT_HDRADD, "X-QuilD-Score", "low") then error("low: no header") end
message("40", SMFIR_ACCEPT, "between")
mt.disconnect(conn)
)lua";
    const child_result_t r =
        run_miltertest(dir.path.string(), script, {"sock=inet:" + std::to_string(milter_port.number()) + "@127.0.0.1"});
    EXPECT_EQ(r.status, 0) << r.out << daemon_->log();
}

TEST_F(AntispamDaemon, UlmStoppedMidCheckFailsThatMessageOnly)
{
    auto request = [](const std::string& body) {
        return "CHECK RSPAMC/1.3\r\nContent-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    errors_expected_ = true;
    std::string held_reply;
    std::thread held([&] { held_reply = talk(rspamd_port, request(message("100", "X-Test-Ulm: silent\r\n"))); });
    // Once ULM has the check, take it away.
    EXPECT_TRUE(ulm.wait_output("ulm-standin: request serial ")) << daemon_->log();
    ulm.stop();
    held.join();
    EXPECT_EQ(held_reply.rfind("RSPAMD/1.1 69 EX_UNAVAILABLE", 0), 0u) << held_reply << daemon_->log();

    // While ULM is away every scored message fails; the daemon serves on.
    EXPECT_EQ(talk(rspamd_port, request(message("100"))).rfind("RSPAMD/1.1 69 EX_UNAVAILABLE", 0), 0u)
        << daemon_->log();
    EXPECT_EQ(talk(rspamd_port, "PING RSPAMC/1.3\r\n\r\n").rfind("RSPAMD/1.1 0 PONG", 0), 0u);

    // Back again: the next check asks KoraD for the path and links anew.
    ASSERT_TRUE(ulm.start());
    EXPECT_EQ(talk(rspamd_port, request(message("100"))),
              "RSPAMD/1.1 0 EX_OK\r\nMetric: default; true; 0.800000 / 0.000000 / 0.000000\r\n"
              "Action: reject\r\nMessage: Spam score\r\n")
        << daemon_->log();
    EXPECT_EQ(count_of(daemon_->log(), "Antispam client created"), 2) << daemon_->log();
    EXPECT_TRUE(daemon_->running());
}

// A ULM that reads the check and never answers: the message fails at the
// scan time-out with one Warning line, and other requests are served
// meanwhile.
TEST_F(AntispamDaemon, UnansweredCheckFailsAtTheScanTimeOut)
{
    errors_expected_ = true;
    std::string held_reply;
    const auto started = std::chrono::steady_clock::now();
    std::thread held([&] { held_reply = talk(rspamd_port, rspamd_check(message("100", "X-Test-Ulm: silent\r\n"))); });
    EXPECT_EQ(talk(rspamd_port, rspamd_check(message("100"))),
              "RSPAMD/1.1 0 EX_OK\r\nMetric: default; true; 0.800000 / 0.000000 / 0.000000\r\n"
              "Action: reject\r\nMessage: Spam score\r\n")
        << daemon_->log();
    held.join();
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(rspamd_scan_timeout));
    EXPECT_EQ(held_reply.rfind("RSPAMD/1.1 69 EX_UNAVAILABLE", 0), 0u) << held_reply << daemon_->log();
    EXPECT_EQ(count_of(daemon_->log(), "unanswered by ULM after " + std::to_string(rspamd_scan_timeout) + " ms"), 1)
        << daemon_->log();
    EXPECT_TRUE(daemon_->running());
}

// A ULM that listens and never accepts (its backlog full).
class HangingUlmDaemon : public AntispamDaemon {
protected:
    HangingUlmDaemon() : AntispamDaemon({"--no-accept"}) {}
};

TEST_F(HangingUlmDaemon, ChecksFailAndTheDaemonAnswersMeanwhile)
{
    errors_expected_ = true;
    std::vector<std::string> replies(3);
    std::vector<std::thread> held;
    for (auto& reply : replies)
        held.emplace_back([&] { reply = talk(rspamd_port, rspamd_check(message("100"))); });
    EXPECT_EQ(talk(rspamd_port, "PING RSPAMC/1.3\r\n\r\n").rfind("RSPAMD/1.1 0 PONG", 0), 0u) << daemon_->log();
    for (auto& thread : held)
        thread.join();
    for (const auto& reply : replies)
        EXPECT_EQ(reply.rfind("RSPAMD/1.1 69 EX_UNAVAILABLE", 0), 0u) << reply << daemon_->log();
    EXPECT_TRUE(daemon_->running());
}

// A reply whose tag the schema does not know does not parse: the daemon
// ends with EC_BAD_MESSAGE_FORMAT (8).
TEST_F(AntispamDaemon, UnknownReplyTagEndsTheDaemonWithBadMessageFormat)
{
    errors_expected_ = true;
    expected_status_ = 8;
    const std::string body = message("100", "X-Test-Ulm: unknown-tag\r\n");
    const std::string reply =
        talk(rspamd_port, "CHECK RSPAMC/1.3\r\nContent-length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(reply, "");
    // It ends by itself; a SIGTERM while it exits would end it with 143.
    EXPECT_EQ(daemon_->wait_exit().value_or(-1), 8) << daemon_->log();
    EXPECT_EQ(count_of(daemon_->log(), "Error: Antispam IPC: bad IPC message format"), 1) << daemon_->log();
}

} // namespace
} // namespace qd::standin
