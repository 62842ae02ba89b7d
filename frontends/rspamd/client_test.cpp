/*
 * Checks which task fields and reply bytes the rspamd client produces from a request and a rule
 * set. A traits struct supplies the wire form: how a request is built, what a rule set must
 * answer, and what comes back when the rules changed the message. The shared typed suite is
 * instantiated with that struct at the end, while the two tests written here look at the envelope
 * as the fixture's engine recorded it.
 */
#include "frontends/rspamd/client.h"

#include "frontends/request_head/test_rules_client_cases.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qd::rspamd::testing {

using frontends::testing::changed_case_t;
using frontends::testing::decided_case_t;

const std::string ok = "RSPAMD/1.1 0 EX_OK\r\n";
const std::string ham = ok + "Metric: default; false; 0.000000 / 1.000000 / 1.000000\r\nAction: no action\r\n";
const std::string reject = ok + "Metric: default; true; 1.000000 / 0.000000 / 0.000000\r\nAction: reject\r\n";

// The rspamd client as the shared client cases see it.
struct client_protocol_t {
    using client_t = rspamd::client_t;
    using endpoint_t = ipc_t;

    static constexpr const char* log_prefix = "Rspamc client(";
    // The request is complete once its message has arrived: the peer keeps
    // its sending side open.
    static constexpr bool half_close = false;
    static constexpr ReplyType check = REPLY_CHECK;
    static inline const std::string mail = "Subject: hi\r\n\r\nbody\r\n";
    static inline const std::string config_error = "RSPAMD/1.1 78 EX_CONFIG\r\n";
    static inline const std::string unavailable = "RSPAMD/1.1 69 EX_UNAVAILABLE\r\n";
    static constexpr const char* undecided_command = "PROCESS";
    static constexpr const char* failed_command = "CHECK";

    // `headers` go before the length: the envelope.
    static std::string request(const std::string& command, const std::string& headers)
    {
        // Lines in `headers` bring their own line endings, since nothing is put between them and
        // the length. The 21 bytes of `mail` give "Content-length: 21".
        return command + " RSPAMC/1.3\r\n" + headers + "Content-length: " + std::to_string(mail.size()) + "\r\n\r\n" +
               mail;
    }

    static std::vector<decided_case_t> decided()
    {
        const verdict_t clean = make_verdict(false, std::nullopt, qz::RuleAction::ACTION_NOT_SET);
        // Without a score a clean verdict reads 0 and a blocking one 1. The 7.5 case shows a score
        // set by the rules replacing the 0 while the flag stays false: a high score alone does not
        // make the mail spam.
        return {
            {"CHECK", "", ham},
            {"CHECK", "rule { action { pass {} } }", ham},
            {"CHECK", "rule { action { reject { description: 'Blocked by policy' } } }",
             reject + "Message: Blocked by policy\r\n"},
            {"CHECK", "rule { action { reject {} } }", reject},
            {"CHECK", "rule { action { discard {} } }", reject},
            {"CHECK", "rule { action { block_as_match {} } }", reject},
            {"CHECK", "rule { action { block_as_blacklist {} } }", reject},
            {"CHECK", "rule { action { tempfail { description: 'later' } } }",
             ok + "Metric: default; true; 1.000000 / 0.000000 / 0.000000\r\nAction: soft reject\r\n"
                  "Message: later\r\n"},
            {"CHECK", "rule { action { pass {} } } variable { protocol: SMTP } variable { total_spam_score: 7.5 }",
             ok + "Metric: default; false; 7.500000 / 1.000000 / 1.000000\r\nAction: no action\r\n"},
            {"SYMBOLS", "", ham + "Symbol: TAVRI\r\n"},
            // Unchanged: the client gets back the message it sent.
            {"PROCESS", "", process_reply(clean, mail)},
        };
    }

    static std::vector<changed_case_t> changed()
    {
        const std::string changed = "Subject: hi\r\nX-Scanned: yes\r\n\r\nbody\r\n";
        const verdict_t clean = make_verdict(false, std::nullopt, qz::RuleAction::ACTION_NOT_SET);
        // CHECK and SYMBOLS replies have no place for a message, so no reply carrying the change
        // is listed for them.
        return {
            {"CHECK", changed, ""},
            {"SYMBOLS", changed, ""},
            {"PROCESS", changed, process_reply(clean, changed)},
        };
    }
};

} // namespace qd::rspamd::testing

namespace qd::rspamd {
namespace {

using fixture_t = frontends::testing::client_fixture_t<testing::client_protocol_t>;

TEST(RspamdClient, EnvelopeReachesTheTask)
{
    fixture_t f;
    f.send("CHECK", "IP: 192.0.2.7\r\nHelo: client.test\r\nFrom: <a@client.test>\r\nRecipient-Number: 2\r\n"
                    "Rcpt: <b@example.test>\r\nRcpt: c@example.test\r\n");
    const auto& seen = f.engine.seen.at(0);
    // The IP line has no port, so the task shows 0 for it. Brackets are stripped from the sender
    // and the first recipient; the second came without them.
    EXPECT_EQ(seen.client_address, "192.0.2.7:0");
    EXPECT_EQ(seen.helo, "client.test");
    EXPECT_EQ(seen.mail, "a@client.test");
    EXPECT_EQ(seen.rcpt, (std::vector<std::string>{"b@example.test", "c@example.test"}));
    EXPECT_EQ(f.answer(), testing::ham);
}

TEST(RspamdClient, AddressIsTakenUnchecked)
{
    fixture_t f;
    // Called on the client directly, past the parser. The request that follows has no Rcpt line,
    // so the recipient list stays empty.
    f.client->on_address("<not an address>");
    f.send("CHECK");
    EXPECT_EQ(f.engine.seen.at(0).client_address, "<not an address>:0");
    EXPECT_EQ(f.engine.seen.at(0).rcpt, std::vector<std::string>{});
}

} // namespace
} // namespace qd::rspamd

namespace qd::frontends::testing {
// Has to stand in the namespace that defines RulesClient, because the macro builds names from the
// suite name and looks them up there.
INSTANTIATE_TYPED_TEST_SUITE_P(RspamdClient, RulesClient, rspamd::testing::client_protocol_t);
}
