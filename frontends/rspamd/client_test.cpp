#include "frontends/rspamd/client.h"

#include "frontends/request_head/test_rules_client.h"
#include "net/test_log_capture.h"
#include "rules/test_host.h"

#include <boost/asio/error.hpp>
#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace qd::rspamd {
namespace {

using frontends::testing::scripted_engine_t;
using frontends::testing::socket_pair_t;
using net::testing::log_capture_t;
using rules::processing_task_data_t;
using rules::testing::parse_rules;
using rules::testing::text_of;

const std::string mail = "Subject: hi\r\n\r\nbody\r\n";

std::string request(const std::string& command, const std::string& envelope = "", const std::string& message = mail)
{
    return command + " RSPAMC/1.3\r\n" + envelope + "Content-length: " + std::to_string(message.size()) +
           "\r\n\r\n" + message;
}

// Leaves `rules` as the reduced rule set, and `changed`, when set, as the
// message the rules changed.
std::function<void(processing_task_data_t&)> reduce_to(const std::string& rules,
                                                        const std::string& changed = {})
{
    return [=](processing_task_data_t& task) {
        task.rule_set = parse_rules(rules);
        if (!changed.empty())
            task.message = changed;
    };
}

struct fixture_t {
    log_capture_t log;
    scripted_engine_t engine;
    socket_pair_t pair{engine.host.io_service};
    std::shared_ptr<ipc_t> ipc = std::make_shared<ipc_t>(pair.connection);
    std::shared_ptr<client_t> client;
    std::size_t stopped = 0;

    explicit fixture_t(const std::string& rules = "", bool block_unchecked = false)
    {
        client = std::make_shared<client_t>(ipc, engine.processor(), parse_rules(rules), ot::ScanOptions());
        client->set_block_unchecked(block_unchecked);
        client->start([this](std::shared_ptr<client_t> c) {
            EXPECT_EQ(c, client);
            ++stopped;
        });
    }

    // The request is complete once its message has arrived: the peer keeps
    // its sending side open.
    void send(const std::string& command, const std::string& envelope = "")
    {
        pair.send(request(command, envelope), false);
        pair.run_until([this] { return engine.running(); });
        ASSERT_TRUE(engine.running());
    }
    // Ends the processing and returns what the peer reads up to the close.
    std::string answer()
    {
        EXPECT_TRUE(engine.finish());
        return pair.read_to_close().value_or("(not closed)");
    }
};

const std::string ok = "RSPAMD/1.1 0 EX_OK\r\n";
const std::string ham = ok + "Metric: default; false; 0.000000 / 1.000000 / 1.000000\r\nAction: no action\r\n";
const std::string reject = ok + "Metric: default; true; 1.000000 / 0.000000 / 0.000000\r\nAction: reject\r\n";
const std::string config_error = "RSPAMD/1.1 78 EX_CONFIG\r\n";
const std::string unavailable = "RSPAMD/1.1 69 EX_UNAVAILABLE\r\n";

TEST(RspamdClient, DecidedHeadRuleIsTheVerdict)
{
    struct case_t {
        const char* command;
        std::string reduced;
        std::string reply;
    };
    const verdict_t clean = make_verdict(false, std::nullopt, qz::RuleAction::ACTION_NOT_SET);
    const std::vector<case_t> cases = {
        {"CHECK", "", ham},
        {"CHECK", "rule { action { pass {} } }", ham},
        {"CHECK", "rule { action { reject { description: 'Blocked by policy' } } }",
         reject + "Message: Blocked by policy\r\n"},
        {"CHECK", "rule { action { reject {} } }", reject},
        {"CHECK", "rule { action { discard {} } }", reject},
        {"CHECK", "rule { action { block_as_match {} } }", reject},
        {"CHECK", "rule { action { block_as_blacklist {} } }", reject},
        {"CHECK", "rule { action { tempfail { description: 'later' } } }",
         ok + "Metric: default; true; 1.000000 / 0.000000 / 0.000000\r\nAction: soft reject\r\nMessage: later\r\n"},
        {"CHECK", "rule { action { pass {} } } variable { protocol: SMTP } variable { total_spam_score: 7.5 }",
         ok + "Metric: default; false; 7.500000 / 1.000000 / 1.000000\r\nAction: no action\r\n"},
        {"SYMBOLS", "", ham + "Symbol: TAVRI\r\n"},
        // Unchanged: the client gets back the message it sent.
        {"PROCESS", "", process_reply(clean, mail)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.reduced);
        fixture_t f;
        f.engine.script = reduce_to(c.reduced);
        f.send(c.command);
        EXPECT_EQ(f.engine.seen.at(0).message, mail);
        EXPECT_EQ(f.answer(), c.reply);
        EXPECT_EQ(f.engine.result, true);
        EXPECT_EQ(f.stopped, 1u);
    }
}

TEST(RspamdClient, NoUsableVerdictIsConfigError)
{
    const std::vector<std::string> reduced = {
        "rule { condition { total_spam_score_gt: 5 } action { discard {} } }",
        "rule { action { add_header { name: 'X-Spam' value: 'yes' } } }",
        "rule { action { repack {} } }",
    };
    for (const auto& rules : reduced) {
        SCOPED_TRACE(rules);
        fixture_t f;
        f.engine.script = reduce_to(rules);
        f.send("PROCESS");
        EXPECT_EQ(f.answer(), config_error);
        EXPECT_EQ(f.engine.result, false);
        EXPECT_EQ(f.log.count(cf_log_t::Warning, "): Rule set contains unprocessed conditions"), 1u);
        EXPECT_EQ(f.log.count(cf_log_t::Debug, "): Unprocessed conditions: rule {"), 1u);
    }
}

TEST(RspamdClient, ProcessingErrorIsUnavailableWhateverBlockUnchecked)
{
    for (const bool block : {false, true}) {
        SCOPED_TRACE(block);
        fixture_t f("", block);
        f.engine.error = std::make_exception_ptr(std::runtime_error("scanner gone"));
        f.send("CHECK");
        EXPECT_EQ(f.engine.seen.at(0).block_unchecked, block);
        EXPECT_EQ(f.answer(), unavailable);
        EXPECT_EQ(f.engine.result, false);
        EXPECT_EQ(f.log.count(cf_log_t::Error, "): Rule processing: scanner gone"), 1u);
    }
}

TEST(RspamdClient, ChangedMessageOnlyUnderProcess)
{
    const std::string changed = "Subject: hi\r\nX-Scanned: yes\r\n\r\nbody\r\n";
    const verdict_t clean = make_verdict(false, std::nullopt, qz::RuleAction::ACTION_NOT_SET);
    struct case_t {
        const char* command;
        std::string reply; // empty: EX_CONFIG with the warning
    };
    const std::vector<case_t> cases = {
        {"CHECK", ""},
        {"SYMBOLS", ""},
        {"PROCESS", process_reply(clean, changed)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        fixture_t f;
        f.engine.script = reduce_to("", changed);
        f.send(c.command);
        const std::string reply = f.answer();
        if (c.reply.empty()) {
            EXPECT_EQ(reply, config_error);
            EXPECT_EQ(f.engine.result, false);
            EXPECT_EQ(f.log.count(cf_log_t::Warning,
                                  std::string("): Unexpected repack action in rule set for ") + c.command),
                      1u);
        } else {
            EXPECT_EQ(reply, c.reply);
            EXPECT_EQ(f.engine.result, true);
        }
    }
}

TEST(RspamdClient, EnvelopeReachesTheTask)
{
    fixture_t f;
    f.send("CHECK", "IP: 192.0.2.7\r\nHelo: client.test\r\nFrom: <a@client.test>\r\nRecipient-Number: 2\r\n"
                    "Rcpt: <b@example.test>\r\nRcpt: c@example.test\r\n");
    const auto& seen = f.engine.seen.at(0);
    EXPECT_EQ(seen.client_address, "192.0.2.7:0");
    EXPECT_EQ(seen.helo, "client.test");
    EXPECT_EQ(seen.mail, "a@client.test");
    EXPECT_EQ(seen.rcpt, (std::vector<std::string>{"b@example.test", "c@example.test"}));
    EXPECT_EQ(f.answer(), ham);
}

TEST(RspamdClient, AddressIsTakenUnchecked)
{
    fixture_t f;
    f.client->on_address("<not an address>");
    f.send("CHECK");
    EXPECT_EQ(f.engine.seen.at(0).client_address, "<not an address>:0");
    EXPECT_EQ(f.engine.seen.at(0).rcpt, std::vector<std::string>{});
}

TEST(RspamdClient, ConnectionErrorStopsTheProcessingWithoutReply)
{
    fixture_t f;
    f.send("CHECK");
    f.ipc->on_error(boost::asio::error::connection_reset);
    EXPECT_FALSE(f.engine.running());
    EXPECT_FALSE(f.engine.finish());
    EXPECT_EQ(f.stopped, 1u);
    EXPECT_EQ(f.log.count(cf_log_t::Error, "Rspamc client("), 1u);
    EXPECT_EQ(f.log.count(cf_log_t::Error,
                          "): " + boost::system::error_code(boost::asio::error::connection_reset).message()),
              1u);
    EXPECT_EQ(f.pair.read_to_close(), std::string());
}

TEST(RspamdClient, RequestWhileProcessingIsAProtocolViolation)
{
    fixture_t f;
    f.send("CHECK");
    f.client->on_request(REPLY_CHECK, "again");
    EXPECT_EQ(f.log.texts(cf_log_t::Error).size(), 2u);
    EXPECT_EQ(f.log.count(cf_log_t::Error, "): Data processing in progress"), 1u);
    EXPECT_EQ(f.log.count(cf_log_t::Error, "): protocol violation, stopping"), 1u);
    EXPECT_FALSE(f.engine.running());
    EXPECT_EQ(f.engine.seen.size(), 1u);
    EXPECT_EQ(f.stopped, 1u);
    EXPECT_EQ(f.pair.read_to_close(), std::string());
    // The stopped callback is called once, whatever stops come later.
    f.client->on_stop(qz::make_error_code(qz::EC_CANCELED));
    EXPECT_EQ(f.stopped, 1u);
}

TEST(RspamdClient, EachRequestGetsAFreshCopyOfTheRuleSetWithTheSmtpVariable)
{
    fixture_t f("rule { action { pass {} } }", true);
    f.engine.script = reduce_to("rule { action { discard {} } } variable { total_spam_score: 3 }");
    f.send("CHECK");
    ASSERT_TRUE(f.engine.finish());
    // A later request on the same client, before the reply has gone out.
    f.client->on_request(REPLY_CHECK, "again");
    ASSERT_EQ(f.engine.seen.size(), 2u);
    const std::string expected = text_of(parse_rules("rule { action { pass {} } } variable { protocol: SMTP }"));
    EXPECT_EQ(f.engine.seen[0].rules, expected);
    EXPECT_EQ(f.engine.seen[1].rules, expected);
    EXPECT_EQ(f.engine.seen[1].message, "again");
    EXPECT_EQ(f.log.count(cf_log_t::Debug, "): body: " + std::to_string(mail.size()) + " bytes"), 1u);
    EXPECT_EQ(f.log.count(cf_log_t::Debug, "Rspamc client("), f.log.count(cf_log_t::Debug, "Rspamc client(0x"));
    EXPECT_EQ(f.log.count(cf_log_t::Debug, "): started on "), 1u);
}

} // namespace
} // namespace qd::rspamd
