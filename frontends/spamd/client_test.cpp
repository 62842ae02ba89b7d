/*
 * Runs the shared `RulesClient` cases against the spamd client. `client_protocol_t` gives them the
 * request format, the fixed replies and two tables: rule scripts with the reply they lead to, and
 * messages changed by the rules with the reply that may carry them. The instantiation at the end
 * binds the two together.
 */
#include "frontends/spamd/client.h"

#include "frontends/request_head/test_rules_client_cases.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qd::spamd::testing {

using frontends::testing::changed_case_t;
using frontends::testing::decided_case_t;

// Both heads stop after the Spam line, so each case adds its optional Message line and the empty
// line that ends the head.
const std::string ham = "SPAMD/1.5 0 EX_OK\r\nSpam: false ; 0.00 / 1.00\r\n";
const std::string spam = "SPAMD/1.5 0 EX_OK\r\nSpam: true ; 1.00 / 0.00\r\n";

// The spamd client as the shared client cases see it.
struct client_protocol_t {
    using client_t = spamd::client_t;
    using endpoint_t = ipc_t;

    // The same text as `log_prefix` in `client_traits_t`; a change there has to be made here too.
    static constexpr const char* log_prefix = "Spamc client(";
    // spamc ends its request by closing its sending side.
    static constexpr bool half_close = true;
    static constexpr ReplyType check = REPLY_CHECK;
    static inline const std::string mail = "Subject: hi\r\nX-A: 1\r\n\r\nbody\r\n";
    static inline const std::string config_error = "SPAMD/1.5 78 EX_CONFIG\r\n";
    static inline const std::string unavailable = "SPAMD/1.5 69 EX_UNAVAILABLE\r\n";
    static constexpr const char* undecided_command = "CHECK";
    static constexpr const char* failed_command = "PROCESS";

    // `headers` goes in before Content-length and must consist of whole lines ending in CRLF. The
    // length is taken from `mail`, so the announced size always fits the body.
    static std::string request(const std::string& command, const std::string& headers)
    {
        return command + " SPAMC/1.5\r\nUser: u\r\n" + headers + "Content-length: " + std::to_string(mail.size()) +
               "\r\n\r\n" + mail;
    }

    // Each row holds a command, the rules and the expected reply. A total score replaces only the
    // score: 7.25 under pass still reads "false ; 7.25 / 1.00", since the deciding rule sets the
    // flag.
    static std::vector<decided_case_t> decided()
    {
        const verdict_t clean = make_verdict(false, std::nullopt);
        return {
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
    }

    static std::vector<changed_case_t> changed()
    {
        // Adds a field and keeps the body of `mail`, so HEADERS can carry it. `repacked` below has
        // another body, which only PROCESS can hand back.
        const std::string changed_headers = "Subject: hi\r\nX-Scanned: yes\r\nX-A: 1\r\n\r\nbody\r\n";
        const std::string repacked = "Subject: hi\r\n\r\nrepacked\r\n";
        const verdict_t clean = make_verdict(false, std::nullopt);
        return {
            {"CHECK", repacked, ""},
            {"SYMBOLS", changed_headers, ""},
            {"REPORT", repacked, ""},
            {"REPORT_IFSPAM", repacked, ""},
            {"PROCESS", repacked, process_reply(clean, repacked)},
            {"HEADERS", changed_headers, headers_reply(clean, changed_headers)},
            // spamc would splice the old body under the new header fields.
            {"HEADERS", repacked, ""},
        };
    }
};

} // namespace qd::spamd::testing

namespace qd::frontends::testing {
// Has to stand in the namespace where the `RulesClient` suite is defined, because the macro refers
// to names generated there.
INSTANTIATE_TYPED_TEST_SUITE_P(SpamdClient, RulesClient, spamd::testing::client_protocol_t);
}
