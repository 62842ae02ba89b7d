// Lookups end to end: the real daemon under the supervisor stand-in, which
// hands it the path of a MelviD stand-in; quild-client submits messages
// whose rule set decides on the client address by a MelviD list. Failure
// paths (error answer, closed link, an answer for a serial nobody asked
// for, a malformed frame) end as the daemon's protocol says, and the
// daemon keeps serving after each but the last.
#include "testing/daemon_test.h"
#include "testing/default_config.h"
#include "testing/melvid_standin.h"
#include "testing/miltertest_run.h"
#include "testing/quild_client.h"
#include "testing/test_files.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace qd::standin {
namespace {

const char* const lists_text = "AD blocked\n  10.9.9.9\n  192.0.2.0/24\n  2001:db8::/32\n"
                               "LDAP cn=friends\n  198.51.100.7\n";

const char* const rules_text = R"(
rule { condition { src_ip_lookup: "AD@blocked" } action { reject { description: "Listed by MelviD" } } }
rule { condition { src_ip_lookup: "ldap@cn=friends" } action { pass {} } }
rule { condition { src_ip_lookup: "AD@missing" } action { reject { description: "Never" } } }
rule { action { pass {} } }
)";

class MelvidDaemon : public daemon_test_t<> {
protected:
    void SetUp() override
    {
        if (!quild_client_built())
            GTEST_SKIP() << "quild-client is not built";
        const std::string base = "/tmp/qd-melvid-daemon-" + std::to_string(::getpid());
        melvid_path_ = base + ".sock";
        native_path_ = base + "-native.sock";
        melvid_ = std::make_unique<melvid_t>(melvid_path_, parse_melvid_lists(lists_text));
        korad_options_t options;
        options.melvid_socket = melvid_path_;
        daemon_ = std::make_unique<daemon_under_test_t>(native_daemon_text(native_path_), options);
        ASSERT_TRUE(daemon_->wait_local(native_path_)) << daemon_->log();
        rules_path_ = daemon_->directory() + "/rules.txt";
        write_file(rules_path_, rules_text);
        message_path_ = daemon_->directory() + "/message.eml";
        write_file(message_path_, "From: a@client.test\r\nSubject: hello\r\n\r\nbody\r\n");
    }

    void TearDown() override
    {
        daemon_test_t::TearDown();
        daemon_.reset();
        melvid_.reset();
    }

    child_result_t submit(const std::string& client, std::vector<std::string> extra = {},
                          std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        std::vector<std::string> args = {"--socket",  native_path_,  "--rules",          rules_path_,
                                         "--message", message_path_, "--client-address", client};
        args.insert(args.end(), extra.begin(), extra.end());
        return start_quild_client(std::move(args), child_options_t().with_timeout(timeout)).wait();
    }

    static std::string verdict(const child_result_t& r)
    {
        const std::size_t at = r.out.find("verdict: ");
        return at == std::string::npos ? "" : r.out.substr(at + 9, r.out.find('\n', at) - at - 9);
    }

    std::string melvid_path_, native_path_, rules_path_, message_path_;
    std::unique_ptr<melvid_t> melvid_;
};

TEST_F(MelvidDaemon, ClientAddressListsDecideMessages)
{
    const struct {
        const char* client;
        const char* verdict;
        bool has_description;
    } cases[] = {
        {"192.0.2.55", "reject", true}, // network of the AD list
        {"10.9.9.9", "reject", true},   // address of the AD list
        {"2001:db8::25", "reject", true},
        {"198.51.100.7", "pass", false}, // the LDAP list passes it before the failing lookup
    };
    for (const auto& c : cases) {
        const child_result_t r = submit(c.client);
        EXPECT_EQ(r.status, 0) << c.client << "\n" << r.out << r.err;
        EXPECT_EQ(verdict(r), c.verdict) << c.client << "\n" << r.out;
        EXPECT_EQ(contains(r.out, "Listed by MelviD"), c.has_description) << r.out;
        if (c.has_description) {
            EXPECT_TRUE(contains(r.out, std::string("address: \"") + c.client + "\"")) << r.out;
        }
    }
    const auto requests = melvid_->requests();
    ASSERT_GE(requests.size(), 5u);
    EXPECT_EQ(requests[0].substr(0, 3), "AD ");
    EXPECT_TRUE(contains(requests[0], " blocked"));
    EXPECT_TRUE(contains(requests.back(), "LDAP ")) << requests.back();
    EXPECT_EQ(melvid_->connections(), 1u); // one link serves every message
}

TEST_F(MelvidDaemon, ErrorAnswerAndClosedLinkFailTheConditionAndTheDaemonGoesOn)
{
    // Not in any list: the third rule's tag is unknown to MelviD.
    child_result_t r = submit("203.0.113.1", {"--block-unchecked"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "ALARM serial=1\nerror: EC_NO_SUCH_ENTRY (23): MelviD: No such file or directory"))
        << r.out;
    EXPECT_TRUE(contains(daemon_->log(), "MelviD client: lookup error: (serial=")) << daemon_->log();
    r = submit("203.0.113.1");
    EXPECT_EQ(verdict(r), "none") << r.out; // passed unchecked

    melvid_->set_mode(melvid_mode_t::close);
    r = submit("192.0.2.1", {"--block-unchecked"});
    EXPECT_EQ(r.status, 1) << r.out << r.err << daemon_->log();
    EXPECT_TRUE(contains(r.out, "ALARM serial=1\n")) << r.out;
    EXPECT_TRUE(contains(daemon_->log(), "MelviD client: IPC error: ")) << daemon_->log();

    // A new link for the next message.
    melvid_->set_mode(melvid_mode_t::answer);
    r = submit("192.0.2.1");
    EXPECT_EQ(verdict(r), "reject") << r.out << daemon_->log();
    EXPECT_EQ(melvid_->connections(), 2u);

    // An error answer with the code of success is a failure all the same:
    // the listed client is not let through by an empty list.
    melvid_->set_mode(melvid_mode_t::error_zero);
    r = submit("192.0.2.1", {"--block-unchecked"});
    EXPECT_EQ(r.status, 1) << r.out << r.err << daemon_->log();
    EXPECT_TRUE(contains(r.out, "ALARM serial=1\nerror: EC_PROTOCOL_VIOLATION (12): MelviD: Protocol violation"))
        << r.out;
}

TEST_F(MelvidDaemon, AnswerForAnUnknownSerialIsIgnored)
{
    melvid_->set_mode(melvid_mode_t::unknown_serial);
    child_result_t r = submit("192.0.2.1", {}, std::chrono::milliseconds(1500));
    EXPECT_TRUE(r.timed_out) << r.out;
    // With a scan time-out the unanswered lookup ends the message by then.
    r = submit("192.0.2.1", {"--block-unchecked", "--scan-timeout", "300"});
    EXPECT_EQ(r.status, 1) << r.out << r.err << daemon_->log();
    EXPECT_TRUE(contains(r.out, "ALARM serial=1\n")) << r.out;
    EXPECT_TRUE(contains(daemon_->log(), "Warning: MelviD client: lookup unanswered (serial=")) << daemon_->log();
    melvid_->set_mode(melvid_mode_t::answer);
    r = submit("192.0.2.1");
    EXPECT_EQ(verdict(r), "reject") << r.out;
}

TEST_F(MelvidDaemon, MalformedFrameEndsTheDaemonWithBadMessageFormat)
{
    melvid_->set_mode(melvid_mode_t::malformed);
    submit("192.0.2.1", {}, std::chrono::seconds(5));
    // The daemon ends by itself; a SIGTERM while it exits would kill it.
    expected_status_ = -1;
    EXPECT_EQ(daemon_->wait_exit().value_or(-1), 8) << daemon_->log();
    EXPECT_TRUE(contains(daemon_->log(), "Exit with status 8 ")) << daemon_->log();
    EXPECT_TRUE(contains(daemon_->log(), "MelviD client ipc: bad IPC message format")) << daemon_->log();
}

// The default configuration without the rules that ask the other siblings
// (no scanning agent, anti-spam engine, block lists or category databases
// here), and without the demo's paths.
qz::QuilDConfig default_only_melvid(qz::QuilDConfig config)
{
    auto* rules = config.mutable_milter_rule_set()->mutable_rule();
    for (int i = rules->size() - 1; i >= 0; --i) {
        const qz::Rule& rule = rules->Get(i);
        if (rule.condition_size() == 0)
            continue;
        switch (rule.condition(0).condition_case()) {
        case qz::RuleCondition::kThreatCategoryInList:
        case qz::RuleCondition::kTotalSpamScoreGt:
        case qz::RuleCondition::kTotalSpamScoreLt:
        case qz::RuleCondition::kSrcIpDnsxlInList:
        case qz::RuleCondition::kUrlHostDnsxlInList:
        case qz::RuleCondition::kUrlCategoryInList:
            rules->DeleteSubrange(i, 1);
            break;
        default:
            break;
        }
    }
    config.clear_kuv_dir();
    config.clear_dns_resolver_conf_path();
    return config;
}

// The embedded default configuration with the demo's lists: a milter
// client at a listed address is refused, the others pass.
TEST(MelvidDaemonDefaultConfig, ListedClientIsRefusedOverMilter)
{
    if (::access(miltertest_path, X_OK) != 0)
        GTEST_SKIP() << "miltertest is not installed";
    const std::string melvid_path = "/tmp/qd-melvid-default-" + std::to_string(::getpid()) + ".sock";
    melvid_t melvid(melvid_path, load_melvid_lists(std::string(QD_TEST_DATA_DIR) + "/melvid.lists"));
    qz::QuilDConfig config = default_only_melvid(default_config());
    const reserved_port_t port;
    config.mutable_milter_socket()->mutable_socket(0)->mutable_ip()->set_port(port);
    for (const int field : {qz::QuilDConfig::kSpamdSocketFieldNumber, qz::QuilDConfig::kRspamdSocketFieldNumber,
                            qz::QuilDConfig::kActualSocketFieldNumber})
        config.GetReflection()->ClearField(&config, config.GetDescriptor()->FindFieldByNumber(field));
    korad_options_t options;
    options.melvid_socket = melvid_path;
    daemon_under_test_t daemon(config.DebugString(), options);
    ASSERT_TRUE(daemon.wait_tcp(port)) << daemon.log();
    const char* const script = R"lua(
local function message(address)
  local conn = open_session(address)
  check(mt.mailfrom(conn, "<a@client.test>"), "mail")
  check(mt.rcptto(conn, "<b@example.test>"), "rcpt")
  check(mt.header(conn, "Subject", "hello"), "header")
  check(mt.eoh(conn), "eoh")
  check(mt.bodystring(conn, "hello\r\n"), "body")
  check(mt.eom(conn), "eom")
  local reply = mt.getreply(conn)
  local refused = reply == SMFIR_REPLYCODE and mt.eom_check(conn, MT_SMTPREPLY, "541", "5.7.0",
                                                            "Client listed by MelviD")
  mt.disconnect(conn)
  return reply, refused
end
local reply, refused = message("127.0.0.2")
if not refused then error("127.0.0.2 not refused: " .. tostring(reply)) end
reply, refused = message("192.0.2.200")
if not refused then error("192.0.2.200 not refused: " .. tostring(reply)) end
reply = message("127.0.0.1")
if reply ~= SMFIR_ACCEPT then error("127.0.0.1 not accepted: " .. tostring(reply)) end
mt.echo("script done")
)lua";
    const child_result_t r =
        run_miltertest(daemon.directory(), script, {"sock=inet:" + std::to_string(port) + "@127.0.0.1"});
    EXPECT_EQ(r.status, 0) << r.out << "\n" << daemon.log();
    EXPECT_NE(r.out.find("script done"), std::string::npos) << r.out;
    EXPECT_EQ(melvid.requests().size(), 3u);
    EXPECT_EQ(daemon.stop(), 107) << daemon.log();
    EXPECT_EQ(daemon.log().find("Error: "), std::string::npos) << daemon.log();
}

} // namespace
} // namespace qd::standin
