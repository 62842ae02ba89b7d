/*
 * Checks incidents by comparing their complete text form, so an unexpected field fails a test just
 * as a missing one does. The first test fills task data by hand and covers the order of the
 * reasons and the envelope. The second sends messages through the rules engine, whose host calls
 * the incident builder, and compares both the scan report and the incident. Expected texts include
 * the process id, which is read at run time.
 */
#include "core/incident.h"

#include "rules/engine.h"
#include "rules/test_host.h"
#include "rules/test_messages.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace qd {
namespace {

using rules::testing::text_of;

std::string pid_text() { return std::to_string(::getpid()); }

// Builds a match holding one named virus. The incident copies only the report; the flag in `types`
// does not show up in it.
rules::match_t threat_match(const std::string& name)
{
    rules::match_t m;
    m.threat.emplace();
    m.threat->types[1] = true;
    auto* v = m.threat->report.add_virus();
    v->set_type(qz::KE_KNOWN_VIRUS);
    v->set_name(name);
    return m;
}

// The first part puts a virus, a URL category and a spam score into one task and expects only the
// virus as reason. The rows after it take the stronger reasons away step by step.
TEST(Incident, ReasonPrecedenceAndEnvelope)
{
    rules::processing_task_data_t task;
    task.client_address.emplace();
    task.client_address->set_address("192.0.2.10");
    task.client_address->set_port(2525);
    task.mail_from = "a@example.com";
    task.rcpt_to.emplace();
    *task.rcpt_to->Add() = "b@example.org";
    *task.rcpt_to->Add() = "c@example.org";
    task.message_id = "<m@x>";
    task.rule_set.emplace(rules::testing::parse_rules(R"(
        variable { src_address { address: "10.0.0.1" port: 1 } }
        variable { divert: D_OUTPUT }
        variable { total_spam_score: 1 }
        variable { src_address { address: "10.0.0.2" port: 2 } }
        variable { user_name: "u" })"));
    // Carries a category and a spam score together, so that it can lose to a threat here and beat
    // a plain score in the first row below.
    rules::match_t url;
    url.url_categories.emplace();
    (*url.url_categories)[6] = true;
    url.spam_score = 0.9f;
    // The threat and the URL match go into different halves of the applied matches, so the test
    // also covers their merging.
    task.applied_matches.first.add("1.2", threat_match("EICAR"));
    task.applied_matches.second.add("3.1", url);

    qz::NetIncident incident;
    make_net_incident(incident, task, qz::MailIncident::REPACKED);
    // The socket comes from the client address and the source endpoint from the rule set, which is
    // why the two addresses differ.
    EXPECT_EQ(text_of(incident),
              "origin: APP_QUILD origin_pid: " + pid_text() +
                  " connection { divert: OUTPUT src_endpoint { address: \"10.0.0.2\" port: 2 } user: \"u\" } "
                  "mail_incident { socket { address: \"192.0.2.10\" port: 2525 } mail_from: \"a@example.com\" "
                  "rcpt_to: \"b@example.org\" rcpt_to: \"c@example.org\" viruses { scan_report { virus { type: "
                  "KE_KNOWN_VIRUS name: \"EICAR\" } } } message_id: \"<m@x>\" action: REPACKED }");

    // `fill` adds the matches to an otherwise empty task, and `reason` is the only part of the
    // expected text that changes between rows.
    struct row_t {
        const char* label;
        std::function<void(rules::message_matches_t&)> fill;
        std::string reason;
    };
    const std::vector<row_t> rows = {
        {"categories, increasing",
         [&](rules::message_matches_t& m) {
             // A copy, so that `url` itself keeps its single flag. Flag 2 is set after flag 6 yet
             // must be printed first, as the list follows the index. The copied score of 0.9 must
             // not appear.
             rules::match_t a = url;
             (*a.url_categories)[2] = true;
             m.second.add("3.1", a);
         },
         "url_categories { url_category: UC_NOT_RECOMMENDED url_category: UC_GAMBLING }"},
        {"spam score only",
         [](rules::message_matches_t& m) {
             rules::match_t s;
             s.spam_score = 0.5f;
             m.first.add(s);
         },
         "spam { }"},
        {"no matches", [](rules::message_matches_t&) {}, "other { }"},
    };
    for (const auto& row : rows) {
        // No rule set, envelope or Message-ID: the expected text has no connection and nothing in
        // the mail part but the reason and the action.
        rules::processing_task_data_t bare;
        row.fill(bare.applied_matches);
        qz::NetIncident other;
        make_net_incident(other, bare, qz::MailIncident::REJECTED);
        EXPECT_EQ(text_of(other), "origin: APP_QUILD origin_pid: " + pid_text() + " mail_incident { " + row.reason +
                                      " action: REJECTED }")
            << row.label;
    }
}

// Whole processings through the engine: the report and the incident.
TEST(Incident, ThroughTheEngine)
{
    rules::testing::test_host_t host;
    // Puts the real builder behind the host, so the engine decides when an incident is made and
    // with which action.
    host.incident_maker = [](qz::NetIncident& incident, const rules::processing_task_data_t& task,
                             qz::MailIncident::Action action) { make_net_incident(incident, task, action); };
    rules::engine_t engine(host);
    auto processor = engine.create_processor(frontend_kind_t::spamd);
    struct row_t {
        const char* label;
        std::string rules;
        std::string message;
        std::string report;
        // Empty when the row expects no incident at all.
        std::string incident; // after origin_pid
    };
    // In the first row both conditions must hold, and the body is matched in part 2 of part 2. In
    // the second, the subject does match, so the negated condition fails and the next rule
    // decides; the report then shows only the recipient match. A pass leaves a report but no
    // incident. Plain text matches carry no threat, category or score, hence the reason `other`.
    const std::vector<row_t> rows = {
        {"reject on sender and body",
         R"(rule { condition { smtp_mail_from_match { item: "@example\\.com$" } }
                   condition { body_match { item: "invoice" } } action { reject {} } })",
         rules::testing::multipart_message(),
         "match { mail_from_regex { item: \"@example\\\\.com$\" } } nested_report { index: \"2\" nested_report { "
         "index: \"2\" content_type: \"text/html\" match { body_regex { item: \"invoice\" } } } }",
         "mail_incident { mail_from: \"alice@example.com\" rcpt_to: \"bob@example.org\" other { } message_id: "
         "\"<m1@example.com>\" action: REJECTED }"},
        {"discard behind a passed-over rule",
         R"(rule { condition { negative: true header_match { item: "^subject: hello" } } action { pass {} } }
            rule { condition { smtp_rcpt_to_match { item: "^bob@" } } action { discard {} } })",
         rules::testing::simple_message(), "match { rcpt_to_regex { item: \"^bob@\" } }",
         "mail_incident { mail_from: \"alice@example.com\" rcpt_to: \"bob@example.org\" other { } message_id: "
         "\"<s1@example.com>\" action: DISCARDED }"},
        {"pass: no incident", "rule { condition { header_match { item: \"hello\" } } action { pass {} } }",
         rules::testing::simple_message(), "match { header_regex { item: \"hello\" } }", ""},
    };
    for (const auto& row : rows) {
        // The host serves all rows, so incidents of the previous one have to go first.
        host.incidents.clear();
        rules::processing_task_data_t task;
        task.rule_set.emplace(rules::testing::parse_rules(row.rules));
        task.message = row.message;
        task.mail_from = "alice@example.com";
        task.rcpt_to.emplace();
        *task.rcpt_to->Add() = "bob@example.org";
        // Filled by the callback. Should the callback not run, the report stays empty and the
        // comparison below fails.
        qd::MimeScanReport report;
        processor(&task, [&](qd::rules::processing_result_t& processed) {
            const std::exception_ptr& e = processed.error;
            const qd::MimeScanReport& r = processed.report;
            EXPECT_FALSE(e) << row.label;
            report = r;
        });
        // Runs the processing to its end while `task` and `report`, which it refers to, are still
        // in scope. The restart lets the next row run the same service again.
        host.io_service.run();
        host.io_service.restart();
        EXPECT_EQ(text_of(report), row.report) << row.label;
        if (row.incident.empty()) {
            EXPECT_TRUE(host.incidents.empty()) << row.label;
            continue;
        }
        ASSERT_EQ(host.incidents.size(), 1u) << row.label;
        EXPECT_EQ(text_of(host.incidents[0]), "origin: APP_QUILD origin_pid: " + pid_text() + " " + row.incident)
            << row.label;
    }
    // `counts` is not cleared between rows, so this total covers the whole test.
    EXPECT_EQ(host.counts.size(), 6u);
}

} // namespace
} // namespace qd
