// The cases every client over the rules engine (request_head/rules_client.h)
// must pass, as a typed test suite `RulesClient` over a protocol description.
// A test file of one protocol includes this header once and instantiates the
// suite for its description, which has, besides what client_fixture_t reads:
//   log_prefix                 the client's log prefix
//   check                      the reply type of a CHECK request
//   mail                       the message every request carries
//   config_error, unavailable  the two error replies
//   undecided_command          the command of the no-usable-verdict cases
//   failed_command             the command of the processing-error cases
//   decided()                  decided_case_t rows: the reply to a decided
//                              reduced rule set, unchanged message; the
//                              first row is a clean CHECK
//   changed()                  changed_case_t rows: the reply when the
//                              rules pass the message but change it, empty
//                              where the command cannot carry the change
#pragma once

#include "frontends/request_head/test_rules_client.h"
#include "framework/error.h"
#include "rules/test_host.h"

#include <boost/asio/error.hpp>
#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace qd::frontends::testing {

struct decided_case_t {
    const char* command;
    std::string reduced;
    std::string reply;
};

struct changed_case_t {
    const char* command;
    std::string changed;
    std::string reply; // empty: the configuration error with the warning
};

template <typename Protocol>
class RulesClient : public ::testing::Test {
};

TYPED_TEST_SUITE_P(RulesClient);

TYPED_TEST_P(RulesClient, DecidedHeadRuleIsTheVerdict)
{
    for (const auto& c : TypeParam::decided()) {
        SCOPED_TRACE(std::string(c.command) + " " + c.reduced);
        client_fixture_t<TypeParam> f;
        f.engine.script = reduce_to(c.reduced);
        f.send(c.command);
        EXPECT_EQ(f.engine.seen.at(0).message, TypeParam::mail);
        // Only a reply made from the message keeps it while it is processed.
        const std::string command = c.command;
        if (command == "CHECK" || command == "PROCESS") {
            EXPECT_EQ(f.engine.seen.at(0).keep_received, command == "PROCESS");
        }
        EXPECT_EQ(f.answer(), c.reply);
        EXPECT_EQ(f.engine.result, true);
        EXPECT_EQ(f.stopped, 1u);
    }
}

TYPED_TEST_P(RulesClient, NoUsableVerdictIsTheConfigurationError)
{
    const std::vector<std::string> reduced = {
        "rule { condition { total_spam_score_gt: 5 } action { discard {} } }",
        "rule { action { add_header { name: 'X-Spam' value: 'yes' } } }",
        "rule { action { repack {} } }",
    };
    for (const auto& rules : reduced) {
        SCOPED_TRACE(rules);
        client_fixture_t<TypeParam> f;
        f.engine.script = reduce_to(rules);
        f.send(TypeParam::undecided_command);
        EXPECT_EQ(f.answer(), TypeParam::config_error);
        EXPECT_EQ(f.engine.result, false);
        EXPECT_EQ(f.log.count(cf_log_t::Warning, "): Rule set contains unprocessed conditions"), 1u);
        EXPECT_EQ(f.log.count(cf_log_t::Warning, "(0x"), 0u); // the peer, never an object's address
        EXPECT_EQ(f.log.count(cf_log_t::Debug, "): Unprocessed conditions: rule {"), 1u);
    }
}

TYPED_TEST_P(RulesClient, ProcessingErrorIsUnavailableWhateverBlockUnchecked)
{
    for (const bool block : {false, true}) {
        SCOPED_TRACE(block);
        client_fixture_t<TypeParam> f("", block);
        f.engine.error = std::make_exception_ptr(std::runtime_error("scanner gone"));
        f.send(TypeParam::failed_command);
        EXPECT_EQ(f.engine.seen.at(0).block_unchecked, block);
        EXPECT_EQ(f.answer(), TypeParam::unavailable);
        EXPECT_EQ(f.engine.result, false);
        EXPECT_EQ(f.log.count(cf_log_t::Error, "): Rule processing: scanner gone"), 1u);
    }
}

TYPED_TEST_P(RulesClient, ChangedMessageOnlyWhereTheReplyCarriesIt)
{
    for (const auto& c : TypeParam::changed()) {
        SCOPED_TRACE(std::string(c.command) + " " + c.changed);
        client_fixture_t<TypeParam> f;
        f.engine.script = reduce_to("", c.changed);
        f.send(c.command);
        const std::string reply = f.answer();
        if (c.reply.empty()) {
            EXPECT_EQ(reply, TypeParam::config_error);
            EXPECT_EQ(f.engine.result, false);
            EXPECT_EQ(
                f.log.count(cf_log_t::Warning, std::string("): Unexpected repack action in rule set for ") + c.command),
                1u);
        } else {
            EXPECT_EQ(reply, c.reply);
            EXPECT_EQ(f.engine.result, true);
        }
    }
}

TYPED_TEST_P(RulesClient, ConnectionErrorStopsTheProcessingWithoutReply)
{
    client_fixture_t<TypeParam> f;
    f.send("CHECK");
    f.ipc->on_error(boost::asio::error::connection_reset);
    EXPECT_FALSE(f.engine.running());
    EXPECT_FALSE(f.engine.finish());
    EXPECT_EQ(f.stopped, 1u);
    EXPECT_EQ(f.log.count(cf_log_t::Error, TypeParam::log_prefix), 1u);
    EXPECT_EQ(
        f.log.count(cf_log_t::Error, "): " + boost::system::error_code(boost::asio::error::connection_reset).message()),
        1u);
    EXPECT_EQ(f.pair.read_to_close(), std::string());
}

TYPED_TEST_P(RulesClient, RequestWhileProcessingIsAProtocolViolation)
{
    client_fixture_t<TypeParam> f;
    f.send("CHECK");
    std::string again = "again";
    f.client->on_request(TypeParam::check, again);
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

TYPED_TEST_P(RulesClient, EachRequestGetsAFreshCopyOfTheRuleSetWithTheSmtpVariable)
{
    client_fixture_t<TypeParam> f("rule { action { pass {} } }", true);
    f.engine.script = reduce_to("rule { action { discard {} } } variable { total_spam_score: 3 }");
    f.send("CHECK");
    ASSERT_TRUE(f.engine.finish());
    // A later request on the same client, before the reply has gone out.
    std::string again = "again";
    f.client->on_request(TypeParam::check, again);
    ASSERT_EQ(f.engine.seen.size(), 2u);
    const std::string expected =
        rules::testing::text_of(rules::testing::parse_rules("rule { action { pass {} } } variable { protocol: SMTP }"));
    EXPECT_EQ(f.engine.seen[0].rules, expected);
    EXPECT_EQ(f.engine.seen[1].rules, expected);
    EXPECT_EQ(f.engine.seen[1].message, "again");
    EXPECT_EQ(f.log.count(cf_log_t::Debug, "): body: " + std::to_string(TypeParam::mail.size()) + " bytes"), 1u);
    EXPECT_EQ(f.log.count(cf_log_t::Debug, "): Constructed"), 2u); // the endpoint's and the client's
    EXPECT_EQ(f.log.count(cf_log_t::Debug, TypeParam::log_prefix),
              f.log.count(cf_log_t::Debug, std::string(TypeParam::log_prefix) + "0x"));
    EXPECT_EQ(f.log.count(cf_log_t::Debug, "): started on "), 1u);
}

// As the server holds it: the set owns the client, and the stopped callback
// removing it there ends the client and its endpoint once the reply is out.
TYPED_TEST_P(RulesClient, ServerSetOwnsTheClientUntilItStops)
{
    using client_t = typename TypeParam::client_t;
    using endpoint_t = typename TypeParam::endpoint_t;
    net::testing::log_capture_t log;
    scripted_engine_t engine;
    socket_pair_t pair{engine.host.io_service};
    std::set<std::shared_ptr<client_t>> clients;
    std::weak_ptr<endpoint_t> ipc;
    std::weak_ptr<client_t> weak;
    {
        auto endpoint = std::make_shared<endpoint_t>(pair.connection);
        ipc = endpoint;
        auto client = std::make_shared<client_t>(endpoint, engine.processor(), qz::RuleSet(), ot::ScanOptions());
        weak = client;
        clients.insert(client);
        client->start([&clients](std::shared_ptr<client_t> c) { clients.erase(c); });
    }
    const auto clean_check = TypeParam::decided().front();
    pair.send(TypeParam::request(clean_check.command, ""), TypeParam::half_close);
    pair.run_until([&] { return engine.running(); });
    ASSERT_TRUE(engine.finish());
    EXPECT_EQ(pair.read_to_close(), clean_check.reply);
    EXPECT_TRUE(clients.empty());
    EXPECT_TRUE(weak.expired());
    EXPECT_TRUE(ipc.expired());
    EXPECT_EQ(log.count(cf_log_t::Debug, "): Destroyed"), 2u);
}

REGISTER_TYPED_TEST_SUITE_P(RulesClient, DecidedHeadRuleIsTheVerdict, NoUsableVerdictIsTheConfigurationError,
                            ProcessingErrorIsUnavailableWhateverBlockUnchecked,
                            ChangedMessageOnlyWhereTheReplyCarriesIt, ConnectionErrorStopsTheProcessingWithoutReply,
                            RequestWhileProcessingIsAProtocolViolation,
                            EachRequestGetsAFreshCopyOfTheRuleSetWithTheSmtpVariable,
                            ServerSetOwnsTheClientUntilItStops);

} // namespace qd::frontends::testing
