// The rspamd front end end to end: a scripted client of the line-based
// protocol ("CMD RSPAMC/1.x", envelope lines, the message) talks to the real
// daemon under the supervisor stand-in, over TCP and over a local socket.
// Verdicts come from the configuration's rspamd rule set, whose envelope
// conditions see the From and Rcpt lines; replies are checked byte for byte.
#include "testing/front_end_test.h"
#include "testing/test_rules.h"
#include "testing/wire_exchange.h"

#include <gtest/gtest.h>

namespace qd::standin {
namespace {

using namespace test_rules;

// The envelope rules come first: a request without the envelope they ask
// for leaves them undecided.
const std::string rules_text = rules({blocked_sender, trap_recipient, on_subject("spam", reject("Spam from the test")),
                                      on_subject("drop", discard), tag_adds_field, undecided, broken, pass});

std::string message(const std::string& subject)
{
    return "Received: from mx.client.test\r\nFrom: a@client.test\r\nSubject: " + subject + "\r\n\r\nbody line\r\n";
}

const std::string envelope = "IP: 192.0.2.7\r\nHelo: mx.client.test\r\nFrom: <a@client.test>\r\n"
                             "Recipient-Number: 1\r\nRcpt: <b@example.test>\r\n";

std::string request(const std::string& command, const std::string& body, const std::string& head = envelope)
{
    return command + " RSPAMC/1.3\r\n" + head + "Content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string head(const char* spam, const char* score, const char* threshold, const char* action,
                 const std::string& text = {})
{
    std::string out = std::string("RSPAMD/1.1 0 EX_OK\r\nMetric: default; ") + spam + "; " + score + " / " + threshold +
                      " / " + threshold + "\r\nAction: " + action + "\r\n";
    if (!text.empty())
        out += "Message: " + text + "\r\n";
    return out;
}

const std::string clean = head("false", "0.000000", "1.000000", "no action");
const std::string rejected = head("true", "1.000000", "0.000000", "reject", "Spam from the test");

std::string with_content(const std::string& reply_head, const std::string& body)
{
    return reply_head + "Content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// TearDown checks the exit status and that the local socket file went with
// its listener.
class RspamdDaemon : public front_end_test_t<transport_t> {
protected:
    void SetUp() override { start("rspamd", rules_text); }

    // Every byte until the daemon closes the connection (5 s at most; a
    // reset counts as a close).
    std::string exchange(const std::string& request, exchange_t how = {}) const
    {
        how.reset_is_close = true;
        return exchange_on(GetParam().local ? connect_local(local_path_) : connect_loopback(port_), request, how);
    }
};

TEST_P(RspamdDaemon, VerdictsAndEnvelopeByteForByte)
{
    const std::string ham = message("hello");
    const std::string tagged = message("[tag] hello");
    const std::string tagged_result = "Received: from mx.client.test\r\nFrom: a@client.test\r\nSubject: [tag] hello\r\n"
                                      "X-QuilD: tagged\r\n\r\nbody line\r\n";
    const std::string blocked_from = "From: blocked@client.test\r\nRecipient-Number: 1\r\nRcpt: b@example.test\r\n";
    const struct {
        const char* name;
        std::string request;
        std::string reply;
        exchange_t how = {};
    } cases[] = {
        {"check clean", request("CHECK", ham), clean},
        {"symbols clean", request("SYMBOLS", ham), clean + "Symbol: TAVRI\r\n"},
        {"check spam", request("CHECK", message("[spam] hello")), rejected},
        {"symbols spam", request("SYMBOLS", message("[spam] hello")), rejected + "Symbol: TAVRI\r\n"},
        {"check discard", request("CHECK", message("[drop] hello")), head("true", "1.000000", "0.000000", "reject")},
        {"sender blocked", request("CHECK", ham, blocked_from),
         head("true", "1.000000", "0.000000", "reject", "Sender blocked")},
        // A later From line replaces the earlier one.
        {"sender with brackets blocked", request("CHECK", ham, envelope + "From: <blocked@client.test>\r\n"),
         head("true", "1.000000", "0.000000", "reject", "Sender blocked")},
        // A second Recipient-Number gives a new budget.
        {"recipient trap",
         request("CHECK", ham,
                 envelope + "Recipient-Number: 2\r\nRcpt: c@example.test\r\nRcpt: <trap@example.test>\r\n"),
         head("true", "1.000000", "0.000000", "soft reject", "Recipient trap")},
        // Rcpt lines beyond the announced number do not reach the rules.
        {"recipient beyond the budget", request("CHECK", ham, envelope + "Rcpt: <trap@example.test>\r\n"), clean},
        // Without the envelope the envelope rules stay undecided.
        {"no envelope", request("CHECK", ham, ""), "RSPAMD/1.1 78 EX_CONFIG\r\n"},
        {"process changed", request("PROCESS", tagged), with_content(clean, tagged_result)},
        // An unchanged message comes back as it was sent.
        {"process unchanged", request("PROCESS", ham), with_content(clean, ham)},
        {"process spam", request("PROCESS", message("[spam] hello")), with_content(rejected, message("[spam] hello"))},
        {"check changed", request("CHECK", tagged), "RSPAMD/1.1 78 EX_CONFIG\r\n"},
        {"symbols changed", request("SYMBOLS", tagged), "RSPAMD/1.1 78 EX_CONFIG\r\n"},
        {"undecided", request("CHECK", message("[undecided] hello")), "RSPAMD/1.1 78 EX_CONFIG\r\n"},
        {"processing error", request("CHECK", message("[broken] hello")), "RSPAMD/1.1 69 EX_UNAVAILABLE\r\n"},
        {"ping", "PING RSPAMC/1.3\r\n\r\n", "RSPAMD/1.1 0 PONG\r\n"},
        {"in pieces", request("CHECK", message("[spam] hello")), rejected, {7, false}},
        {"half-closed after the request", request("SYMBOLS", ham), clean + "Symbol: TAVRI\r\n", {1, true}},
        // Malformed: no reply, the connection is closed.
        {"unknown command", "REPORT RSPAMC/1.3\r\n\r\n", "", {1, true}},
        {"spamc version", "CHECK SPAMC/1.3\r\n\r\n", "", {1, true}},
        {"empty header value", "CHECK RSPAMC/1.3\r\nX-Foo:\r\n\r\n", "", {1, true}},
        {"bare line feed", "CHECK RSPAMC/1.3\nContent-length: 0\n\n", "", {1, true}},
        {"byte after the request", "PING RSPAMC/1.3\r\n\r\nx", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(exchange(c.request, c.how), c.reply) << c.name;

    // Still serving after the malformed requests.
    EXPECT_EQ(exchange("PING RSPAMC/1.3\r\n\r\n"), "RSPAMD/1.1 0 PONG\r\n");
    const std::string log = daemon_->log();
    for (const char* line :
         {"): address: 192.0.2.7\n", "): helo: mx.client.test\n", "): from: a@client.test\n",
          "): rcpt: b@example.test\n", "): rcpt: trap@example.test\n", "Unexpected repack action in rule set for CHECK",
          "Unexpected repack action in rule set for SYMBOLS", "Rule set contains unprocessed conditions",
          "Rule processing: header_match: Invalid argument", "): Protocol violation\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

INSTANTIATE_TEST_SUITE_P(Transports, RspamdDaemon,
                         ::testing::Values(transport_t{"tcp", false}, transport_t{"local", true}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace qd::standin
