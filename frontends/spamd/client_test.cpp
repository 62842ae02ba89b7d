#include "frontends/spamd/client.h"

#include "frontends/request_head/test_rules_client.h"
#include "net/test_log_capture.h"
#include "rules/test_host.h"

#include <boost/asio/error.hpp>
#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace qd::spamd {
namespace {

using frontends::testing::scripted_engine_t;
using frontends::testing::socket_pair_t;
using net::testing::log_capture_t;
using rules::processing_task_data_t;
using rules::testing::parse_rules;
using rules::testing::text_of;

const std::string mail = "Subject: hi\r\nX-A: 1\r\n\r\nbody\r\n";

std::string request(const std::string& command, const std::string& message = mail)
{
    return command + " SPAMC/1.5\r\nUser: u\r\nContent-length: " + std::to_string(message.size()) + "\r\n\r\n" +
           message;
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

    // spamc writes its request, half-closes, and the processing starts.
    void send(const std::string& command)
    {
        pair.send(request(command), true);
        pair.run_until([this] { return engine.running(); });
        ASSERT_TRUE(engine.running());
    }
    // Ends the processing and returns what spamc reads up to the close.
    std::string answer()
    {
        EXPECT_TRUE(engine.finish());
        return pair.read_to_close().value_or("(not closed)");
    }
};

const std::string ham = "SPAMD/1.5 0 EX_OK\r\nSpam: false ; 0.00 / 1.00\r\n";
const std::string spam = "SPAMD/1.5 0 EX_OK\r\nSpam: true ; 1.00 / 0.00\r\n";
const std::string ex_config = "SPAMD/1.5 78 EX_CONFIG\r\n";
const std::string ex_unavailable = "SPAMD/1.5 69 EX_UNAVAILABLE\r\n";

TEST(SpamdClient, DecidedHeadRuleIsTheVerdict)
{
    struct case_t {
        const char* command;
        std::string reduced;
        std::string reply;
    };
    const verdict_t clean = make_verdict(false, std::nullopt);
    const std::vector<case_t> cases = {
        {"CHECK", "", ham + "\r\n"},
        {"CHECK", "rule { action { pass {} } }", ham + "\r\n"},
        {"CHECK", "rule { action { reject { description: 'Blocked by policy' } } }",
         spam + "Message: Blocked by policy\r\n\r\n"},
        {"CHECK", "rule { action { reject {} } }", spam + "\r\n"},
        {"CHECK", "rule { action { tempfail { description: 'later' } } }", spam + "Message: later\r\n\r\n"},
        {"CHECK", "rule { action { block_as_match {} } }", spam + "\r\n"},
        {"CHECK", "rule { action { block_as_blacklist {} } }", spam + "\r\n"},
        {"CHECK", "rule { action { pass {} } } variable { protocol: SMTP } variable { total_spam_score: 7.25 }",
         "SPAMD/1.5 0 EX_OK\r\nSpam: false ; 7.25 / 1.00\r\n\r\n"},
        {"SYMBOLS", "rule { action { discard {} } } variable { total_spam_score: 12.5 }",
         symbols_reply(make_verdict(true, 12.5f))},
        {"REPORT", "", report_reply(clean)},
        {"REPORT_IFSPAM", "rule { action { discard {} } }", report_ifspam_reply(make_verdict(true, std::nullopt))},
        // Unchanged: spamc gets back the message it sent.
        {"PROCESS", "", process_reply(clean, mail)},
        {"HEADERS", "", headers_reply(clean, mail)},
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

TEST(SpamdClient, NoUsableVerdictIsExConfig)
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
        f.send("CHECK");
        EXPECT_EQ(f.answer(), ex_config);
        EXPECT_EQ(f.engine.result, false);
        EXPECT_EQ(f.log.count(cf_log_t::Warning, "): Rule set contains unprocessed conditions"), 1u);
        EXPECT_EQ(f.log.count(cf_log_t::Debug, "): Unprocessed conditions: rule {"), 1u);
    }
}

TEST(SpamdClient, ProcessingErrorIsExUnavailableWhateverBlockUnchecked)
{
    for (const bool block : {false, true}) {
        SCOPED_TRACE(block);
        fixture_t f("", block);
        f.engine.error = std::make_exception_ptr(std::runtime_error("scanner gone"));
        f.send("PROCESS");
        EXPECT_EQ(f.engine.seen.at(0).block_unchecked, block);
        EXPECT_EQ(f.answer(), ex_unavailable);
        EXPECT_EQ(f.engine.result, false);
        EXPECT_EQ(f.log.count(cf_log_t::Error, "): Rule processing: scanner gone"), 1u);
    }
}

TEST(SpamdClient, ChangedMessageOnlyWhereTheReplyCarriesIt)
{
    const std::string changed_headers = "Subject: hi\r\nX-Scanned: yes\r\nX-A: 1\r\n\r\nbody\r\n";
    const std::string repacked = "Subject: hi\r\n\r\nrepacked\r\n";
    const verdict_t clean = make_verdict(false, std::nullopt);
    struct case_t {
        const char* command;
        std::string changed;
        std::string reply; // empty: EX_CONFIG with the warning
    };
    const std::vector<case_t> cases = {
        {"CHECK", repacked, ""},
        {"SYMBOLS", changed_headers, ""},
        {"REPORT", repacked, ""},
        {"REPORT_IFSPAM", repacked, ""},
        {"PROCESS", repacked, process_reply(clean, repacked)},
        {"HEADERS", changed_headers, headers_reply(clean, changed_headers)},
        // spamc would splice the old body under the new header fields.
        {"HEADERS", repacked, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.changed);
        fixture_t f;
        f.engine.script = reduce_to("", c.changed);
        f.send(c.command);
        const std::string reply = f.answer();
        if (c.reply.empty()) {
            EXPECT_EQ(reply, ex_config);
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

TEST(SpamdClient, ConnectionErrorStopsTheProcessingWithoutReply)
{
    fixture_t f;
    f.send("CHECK");
    f.ipc->on_error(boost::asio::error::connection_reset);
    EXPECT_FALSE(f.engine.running());
    EXPECT_FALSE(f.engine.finish());
    EXPECT_EQ(f.stopped, 1u);
    EXPECT_EQ(f.log.count(cf_log_t::Error, "Spamc client("), 1u);
    EXPECT_EQ(f.log.count(cf_log_t::Error, "): " + boost::system::error_code(boost::asio::error::connection_reset).message()), 1u);
    EXPECT_EQ(f.pair.read_to_close(), std::string());
}

TEST(SpamdClient, RequestWhileProcessingIsAProtocolViolation)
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

TEST(SpamdClient, EachRequestGetsAFreshCopyOfTheRuleSetWithTheSmtpVariable)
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
    EXPECT_EQ(f.log.count(cf_log_t::Debug, "): Constructed"), 2u); // the endpoint's and the client's
    EXPECT_EQ(f.log.count(cf_log_t::Debug, "Spamc client("), f.log.count(cf_log_t::Debug, "Spamc client(0x"));
    EXPECT_EQ(f.log.count(cf_log_t::Debug, "): started on "), 1u);
}

// As the server holds it: the set owns the client, and the stopped callback
// removing it there ends the client and its endpoint once the reply is out.
TEST(SpamdClient, ServerSetOwnsTheClientUntilItStops)
{
    log_capture_t log;
    scripted_engine_t engine;
    socket_pair_t pair{engine.host.io_service};
    std::set<std::shared_ptr<client_t>> clients;
    std::weak_ptr<ipc_t> ipc;
    std::weak_ptr<client_t> weak;
    {
        auto endpoint = std::make_shared<ipc_t>(pair.connection);
        ipc = endpoint;
        auto client = std::make_shared<client_t>(endpoint, engine.processor(), qz::RuleSet(), ot::ScanOptions());
        weak = client;
        clients.insert(client);
        client->start([&clients](std::shared_ptr<client_t> c) { clients.erase(c); });
    }
    pair.send(request("CHECK"), true);
    pair.run_until([&] { return engine.running(); });
    ASSERT_TRUE(engine.finish());
    EXPECT_EQ(pair.read_to_close(), ham + "\r\n");
    EXPECT_TRUE(clients.empty());
    EXPECT_TRUE(weak.expired());
    EXPECT_TRUE(ipc.expired());
    EXPECT_EQ(log.count(cf_log_t::Debug, "): Destroyed"), 2u);
}

} // namespace
} // namespace qd::spamd
