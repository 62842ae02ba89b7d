// Nesting deeper than the parser reads, with a walk limit above the
// parser's 128 levels: the walk ends with the scan limit (unchecked), never
// with a clean verdict over content nobody read; nesting the parser does
// read is checked to its leaf. Through spamd with a deep `mail_max_level`,
// and through the native front end with the operator tool quild-client,
// which also reads the report of a message nested past protobuf's default
// depth of 100 (one part report per level).
#include "testing/daemon_under_test.h"
#include "testing/message_text.h"
#include "testing/own_address.h"
#include "testing/quild_client.h"
#include "testing/test_rules.h"
#include "testing/wire_exchange.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

namespace qd::standin {
namespace {

using namespace test_rules;

// A message of `levels` nested messages around a text leaf saying "buy now".
std::string nested(int levels)
{
    std::string text = "From: a@client.test\r\nSubject: deep\r\n";
    for (int i = 0; i < levels; ++i)
        text += "Content-Type: message/rfc822\r\n\r\n";
    return text + "Content-Type: text/plain\r\n\r\nbuy now\r\n";
}

const std::string parser_bound_line = "mime: more than 128 levels of nesting, the rest is not checked";

TEST(ReaderNestingDaemon, SpamdPastTheParserBoundIsUnchecked)
{
    const reserved_port_t port;
    daemon_under_test_t daemon(
        "log_level: LOG_LEVEL_DEBUG\n" + daemon_under_test_t::listener_text("spamd_socket", port) +
        "spamd_mail_max_level: 200\nspamd_block_unchecked: true\n" + rule_set("spamd_rule_set", {buy_now_text, pass}));
    ASSERT_TRUE(daemon.wait_tcp(port)) << daemon.log();
    const struct {
        int levels;
        std::string reply;
    } cases[] = {
        {120, "SPAMD/1.5 0 EX_OK\r\nSpam: true ; 1.00 / 0.00\r\nMessage: Spam text\r\n\r\n"},
        {140, "SPAMD/1.5 69 EX_UNAVAILABLE\r\n"},
    };
    for (const auto& c : cases) {
        const std::string message = nested(c.levels);
        EXPECT_EQ(exchange_on(connect_loopback(port), spamc_request("CHECK", message), {.half_close = true}), c.reply)
            << c.levels << " levels\n"
            << daemon.log();
    }
    EXPECT_EQ(daemon.stop(), 107) << daemon.log();
    EXPECT_NE(daemon.log().find(parser_bound_line), std::string::npos) << daemon.log();
}

TEST(ReaderNestingDaemon, NativeReportOfADeepMessageReadsInTheTool)
{
    if (!quild_client_built())
        GTEST_SKIP() << "quild-client is not built";
    const std::string socket = "/tmp/quild-nesting-" + std::to_string(::getpid()) + ".sock";
    daemon_under_test_t daemon(native_daemon_text(socket));
    ASSERT_TRUE(daemon.wait_local(socket)) << daemon.log();
    const std::string rules_path = daemon.directory() + "/rules.txt";
    write_file(rules_path, rules({buy_now_text, pass}));
    const struct {
        int levels;
        int status;
        std::string head;
    } cases[] = {
        {120, 0, "READY serial=1\nverdict: reject\nmessage: unchanged\n"},
        {140, 1, "ALARM serial=1\nerror: EC_SCAN_LIMIT_REACHED (45): mime: Scan limit reached\n"},
    };
    for (const auto& c : cases) {
        const std::string path = daemon.directory() + "/" + std::to_string(c.levels) + ".eml";
        write_file(path, nested(c.levels));
        const child_result_t r =
            start_quild_client({"--socket", socket, "--rules", rules_path, "--message", path, "--from", "a@client.test",
                                "--rcpt", "b@example.test", "--mail-max-level", "200", "--block-unchecked"})
                .wait();
        EXPECT_EQ(r.status, c.status) << c.levels << " levels\n" << r.out << r.err;
        EXPECT_EQ(r.out.substr(0, c.head.size()), c.head) << c.levels << " levels\n" << r.out << r.err;
        EXPECT_EQ(r.err, "") << c.levels << " levels";
        if (c.status == 0) {
            // the report holds one part report per level, down to the leaf
            // whose text matched
            EXPECT_GE(count_of(r.out, "nested_report {"), c.levels) << r.out;
            EXPECT_TRUE(contains(r.out, "body_regex")) << r.out;
        }
    }
    EXPECT_EQ(daemon.stop(), 107) << daemon.log();
    EXPECT_NE(daemon.log().find(parser_bound_line), std::string::npos) << daemon.log();
}

} // namespace
} // namespace qd::standin
