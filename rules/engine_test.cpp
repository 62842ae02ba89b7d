/*
 * Runs messages through the rules engine on a test host and checks the reduced rule set, the
 * report, the counters, the incidents and the log. The fixture starts a processing and then runs
 * the host's io_service, on which the completion arrives and copies its result into a local
 * record. Counters are compared as one string in the order they were recorded, such as "in
 * 1;rejected 1 3;" for a request and its outcome. Two tests do without the engine and check the
 * move of a task and the threat lines alone.
 */
#include "rules/engine.h"
#include "rules/processing.h"
#include "rules/test_host.h"
#include "rules/test_messages.h"

#include "framework/error.h"
#include "repack/templates.h"

#include <gtest/gtest.h>

namespace qd::rules {
namespace {

using testing::parse_rules;
using testing::text_of;

// What a completion delivered. `calls` starts at zero, so both a missing completion and a second
// one show.
struct outcome_t {
    int calls = 0;
    std::exception_ptr error;
    qd::MimeScanReport report;
};

class EngineTest : public ::testing::Test {
protected:
    // The engine refers to the host and the processor captures the engine, so each is declared
    // after what it uses.
    testing::test_host_t host;
    engine_t engine{host};
    engine_t::processor_t processor = engine.create_processor(frontend_kind_t::milter);
    testing::log_capture_t log;

    // Conditions and actions that reach the log (an attacker can make some
    // of them fail at will) are one record each: nothing logged here, at any
    // level, spans lines.
    void TearDown() override
    {
        for (const auto& line : log.lines())
            EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    }

    // Sender and recipient are the same for every task made here, so rules can rely on "alice"
    // matching. With boost::none the task has addresses but no text.
    std::unique_ptr<processing_task_data_t> make_task(const std::string& rules,
                                                      const boost::optional<std::string>& message)
    {
        auto task = std::make_unique<processing_task_data_t>();
        task->rule_set.emplace(parse_rules(rules));
        task->message = message;
        task->mail_from = "alice@example.com";
        task->rcpt_to.emplace();
        *task->rcpt_to->Add() = "bob@example.org";
        return task;
    }

    // Starts the processing; the completion records into `out`.
    void start(processing_task_data_t& task, outcome_t& out, bool handled = true)
    {
        processor(&task, [&out, handled](qd::rules::processing_result_t& processed) {
            const std::exception_ptr& e = processed.error;
            const qd::MimeScanReport& r = processed.report;
            // Report and error are copied, because the result is a local of the engine and ends
            // with the completion.
            ++out.calls;
            out.error = e;
            out.report = r;
            // The engine reads this flag after the completion returns; setting it plays a front
            // end that could not send the verdict.
            processed.reply_failed = !handled;
        });
    }

    // Checks the order of events as well as the result: nothing completes inside the starting
    // call, the task is busy until the loop runs, and it is idle afterwards. The restart lets a
    // test run another message on the same io_service.
    outcome_t run(processing_task_data_t& task, bool handled = true)
    {
        outcome_t out;
        start(task, out, handled);
        EXPECT_EQ(out.calls, 0) << "completion inside the processing function";
        EXPECT_TRUE(task.is_processing());
        host.io_service.run();
        host.io_service.restart();
        EXPECT_EQ(out.calls, 1);
        EXPECT_FALSE(task.is_processing());
        return out;
    }

    static std::string verdict(const processing_task_data_t& task) { return text_of(*task.rule_set); }

    // The host's records add up over a test, so a test with two messages sees the counts of both
    // in one string.
    std::string counts() const
    {
        std::string out;
        for (const auto& c : host.counts)
            out += c + ";";
        return out;
    }
};

// The first rule fails on its subject, both conditions of the second hold, and the pass behind it
// is cut off, because a final rule without conditions ends the list.
TEST_F(EngineTest, FinalRuleIsTheVerdict)
{
    auto task = make_task(R"(
        rule { condition { header_match { item: "^subject: nothing" } } action { pass {} } }
        rule { condition { header_match { item: "^subject: hello" } } condition { smtp_mail_from_match { item: "alice" } }
               action { tempfail {} } }
        rule { action { pass {} } })",
                          testing::simple_message());
    auto out = run(*task);
    EXPECT_FALSE(out.error);
    EXPECT_EQ(verdict(*task), "rule { action { tempfail { } } }");
    EXPECT_EQ(task->message_id, "<s1@example.com>");
    // No action changed the message, so there is no new text to hand back.
    EXPECT_FALSE(task->message);
    EXPECT_EQ(text_of(out.report),
              "match { header_regex { item: \"^subject: hello\" } } match { mail_from_regex { item: \"alice\" } }");
    // The trailing 3 is the reason index for an incident without a virus, URL category or spam
    // reason.
    EXPECT_EQ(counts(), "in 1;rejected 1 3;");
    ASSERT_EQ(host.incidents.size(), 1u);
    EXPECT_EQ(host.incidents[0].mail_incident().action(), qz::MailIncident::REJECTED);
}

// A front end that compares the result with what it sent gets the text
// back, moved; without asking, the text is dropped once parsed.
TEST_F(EngineTest, ReceivedTextKeptOnlyWhenAskedFor)
{
    const std::string rules = R"(rule { action { add_header { name: "X-Seen" value: "1" } } })";
    auto kept = make_task(rules, testing::simple_message());
    kept->keep_received = true;
    EXPECT_FALSE(run(*kept).error);
    EXPECT_EQ(kept->received, testing::simple_message());
    // The text is present here because the added header changed the message.
    ASSERT_TRUE(kept->message);
    EXPECT_NE(kept->message->find("X-Seen: 1"), std::string::npos);

    auto dropped = make_task(rules, testing::simple_message());
    EXPECT_FALSE(run(*dropped).error);
    EXPECT_TRUE(dropped->received.empty());
    kept->clear_outputs();
    EXPECT_TRUE(kept->received.empty());
}

TEST_F(EngineTest, HeaderActionsAppliedAtPass)
{
    auto task = make_task(R"(
        rule { action { add_header { name: "X-First" value: "1" } } }
        rule { condition { negative: true body_match { item: "virus" } }
               action { change_header { name: "SUBJECT" value_components { literal: "[checked] " }
                                        value_components { original_value {} } } } }
        rule { action { add_header { name: "X-Second" value: "Grüße" } } }
        rule { action { add_header { name: "Bad Name:" value: "never" } } }
        rule { action { change_header { name: "X-None" value_components { literal: "x" } } } }
        rule { action { add_header { name: "X-Folded" value: "a\r\nX-Injected: 1\r\n\r\nbody" } } })",
                          testing::simple_message());
    auto out = run(*task);
    EXPECT_FALSE(out.error);
    // Every rule was applied and left the list. An empty list counts as decided without an action,
    // which is a pass.
    EXPECT_EQ(verdict(*task), "");
    ASSERT_TRUE(task->message);
    auto processed = testing::parse(*task->message);
    std::vector<std::string> fields;
    processed->for_each_field([&](mime::field_t& f) { fields.push_back(f.name() + ": " + f.text()); });
    // The changed Subject keeps its place and its spelling although the rule wrote SUBJECT. X-None
    // is missing because a change does not add a field that the message lacks, and the refused
    // name adds nothing either.
    EXPECT_EQ(fields,
              (std::vector<std::string>{"From: alice@example.com", "To: bob@example.org", "Subject: [checked] Hello",
                                        "Message-ID: <s1@example.com>", "X-First: 1", "X-Second: Grüße",
                                        "X-Folded: a\r\nX-Injected: 1\r\n\r\nbody"}));
    // Line breaks in a value stay inside the one field.
    EXPECT_EQ(task->message->find("\r\nX-Injected"), std::string::npos) << *task->message;
    EXPECT_TRUE(log.contains("refused header field name"));
    EXPECT_EQ(counts(), "in 1;passed 1;");
    EXPECT_TRUE(host.incidents.empty());
}

TEST_F(EngineTest, UndecidedAndNotImplementedConditions)
{
    auto task = make_task(R"(
        rule { condition { sni_host_in_list { item: "x" } } action { reject {} } }
        rule { condition { header_match { item: "." } } action { add_header { name: "X-A" value: "1" } } }
        rule { action { discard {} } }
        rule { action { pass {} } })",
                          testing::simple_message());
    auto out = run(*task);
    EXPECT_FALSE(out.error);
    // The threat rule stays undecided in front; nothing behind it is applied.
    EXPECT_EQ(verdict(*task),
              "rule { condition { sni_host_in_list { item: \"x\" } } action { reject { } } } "
              "rule { action { add_header { name: \"X-A\" value: \"1\" } } } rule { action { discard { } } }");
    // The X-A header was not applied, so no new text exists.
    EXPECT_FALSE(task->message);
    EXPECT_TRUE(log.contains("Warning: Rules processing: condition not implemented: sni_host_in_list"));
    // An undecided message is counted on arrival and gets no outcome count.
    EXPECT_EQ(counts(), "in 1;");
    EXPECT_TRUE(host.incidents.empty());

    // No message text: text conditions are not applicable, nothing parsed.
    auto no_text = make_task("rule { condition { header_match { item: \".\" } } action { reject {} } }", boost::none);
    no_text->rcpt_to->Clear(); // present but empty: recipient conditions apply
    auto out2 = run(*no_text);
    EXPECT_FALSE(out2.error);
    // The condition could not be applied without a text, so the rule remains with it instead of
    // being dropped as false.
    EXPECT_EQ(no_text->rule_set->rule_size(), 1);
    EXPECT_EQ(no_text->rule_set->rule(0).condition_size(), 1);
    EXPECT_EQ(text_of(out2.report), "");

    // A condition on all recipients holds when there are none, so the rule loses its condition and
    // the discard becomes the verdict.
    auto all =
        make_task("rule { condition { smtp_rcpt_to_all_match { item: \"x\" } } action { discard {} } }", boost::none);
    all->rcpt_to->Clear();
    run(*all);
    EXPECT_EQ(verdict(*all), "rule { action { discard { } } }");
    EXPECT_EQ(host.incidents.back().mail_incident().action(), qz::MailIncident::DISCARDED);
}

TEST_F(EngineTest, AsynchronousConditionsInSeveralProcessings)
{
    // Two messages processed at once, each waiting in a body-part header
    // condition; the second one's rule is decided first by a synchronous
    // condition in front of it.
    auto a = make_task(R"(
        rule { condition { body_part_header_match { item: "^content-disposition: attachment" } }
               condition { attachment_name_match { item: "\\.exe$" } } action { block_as_match {} } }
        rule { action { pass {} } })",
                       testing::multipart_message());
    auto b = make_task(R"(
        rule { condition { smtp_mail_from_match { item: "nobody" } } action { reject {} } }
        rule { condition { body_part_header_match { item: "^x-nothing" } } action { reject {} } }
        rule { action { pass {} } })",
                       testing::simple_message());
    // Both records must outlive the run below, because the completions hold references to them.
    outcome_t oa, ob;
    start(*a, oa);
    start(*b, ob);
    // Both processings are still waiting here, which is what makes them overlap.
    EXPECT_EQ(oa.calls + ob.calls, 0);
    host.io_service.run();
    EXPECT_EQ(oa.calls, 1);
    EXPECT_EQ(ob.calls, 1);
    EXPECT_EQ(verdict(*a), "rule { action { block_as_match { } } }");
    EXPECT_EQ(verdict(*b), "rule { action { pass { } } }");
    // Both conditions matched the same part, so their patterns appear together in the nested
    // report of that part.
    EXPECT_EQ(text_of(oa.report),
              "nested_report { index: \"3\" name: \"report.exe\" content_type: \"application/octet-stream\" "
              "match { body_part_header_regex { item: \"^content-disposition: attachment\" } } "
              "match { attachment_name_regex { item: \"\\\\.exe$\" } } }");
    // Both arrivals come before the first outcome, which shows that the second message started
    // while the first was unfinished.
    EXPECT_EQ(counts(), "in 1;in 1;rejected 1 3;passed 1;");
}

// Ends a processing in three ways, by stopping it, destroying its task and shutting the host down,
// each before the loop has run.
TEST_F(EngineTest, CancelAndShutdownDropTheCompletion)
{
    const char* rules = R"(
        rule { condition { body_part_header_match { item: "." } } action { reject {} } })";
    auto stopped = make_task(rules, testing::simple_message());
    outcome_t o1;
    start(*stopped, o1);
    stopped->stop_processing();
    EXPECT_FALSE(stopped->is_processing());
    stopped->stop_processing(); // idle: nothing

    auto destroyed = make_task(rules, testing::simple_message());
    outcome_t o2;
    start(*destroyed, o2);
    // The task goes while its processing is queued, so the work left in the io_service must not
    // reach it again.
    destroyed.reset();

    auto shut = make_task(rules, testing::simple_message());
    outcome_t o3;
    start(*shut, o3);
    host.shutdown();

    // Drains what was queued; a completion that slipped through would show in the sum below.
    host.io_service.run();
    EXPECT_EQ(o1.calls + o2.calls + o3.calls, 0);
    // The three requests were counted on arrival, and a cancelled processing adds no outcome, not
    // even an error.
    EXPECT_EQ(counts(), "in 1;in 1;in 1;");
    EXPECT_TRUE(host.incidents.empty());
}

TEST_F(EngineTest, ErrorEndings)
{
    // A bad pattern ends the processing; block_unchecked false still
    // applies the queued header change before the error is reported.
    auto task = make_task(R"(
        rule { action { add_header { name: "X-Seen" value: "yes" } } }
        rule { condition { body_match { item: "(" } } action { reject {} } })",
                          testing::simple_message());
    auto out = run(*task);
    ASSERT_TRUE(out.error);
    // The code is still readable from the exception, beside the text in the log.
    EXPECT_EQ(exception_ptr_to_code(out.error), qz::EC_INVALID_ARGUMENT);
    ASSERT_TRUE(task->message);
    EXPECT_NE(task->message->find("X-Seen: yes"), std::string::npos);
    EXPECT_TRUE(log.contains("Error: Rules processing: Invalid argument, body_match"));

    // With block_unchecked the message stays as it was.
    auto blocked = make_task(R"(
        rule { action { add_header { name: "X-Seen" value: "yes" } } }
        rule { condition { body_part_header_match { item: "\377" } } action { reject {} } })",
                             testing::simple_message());
    // Same queued header change as above, so the missing text below comes from this flag.
    blocked->block_unchecked = true;
    auto out2 = run(*blocked);
    ASSERT_TRUE(out2.error);
    EXPECT_FALSE(blocked->message);
    EXPECT_TRUE(log.contains("Error: Rules processing: cannot evaluate condition body_part_header_match"));

    // A front end that does not handle its result counts as an error.
    auto unhandled = make_task("rule { action { pass {} } }", testing::simple_message());
    run(*unhandled, false);
    // The third message has a pass verdict and no error, but its failed reply is tested before the
    // pass, so it counts as an error too.
    EXPECT_EQ(counts(), "in 1;error 1;in 1;error 1;in 1;error 1;");
}

TEST_F(EngineTest, RepackReachesItsErrorPath)
{
    host.incident_maker = [](qz::NetIncident& incident, const processing_task_data_t&, qz::MailIncident::Action a) {
        incident.mutable_mail_incident()->set_action(a);
    };
    // A report language without its templates fails the repack.
    host.configuration.set_templates_dir("/nonexistent");
    // One report language is enough to make the repack ask for a template, which the directory
    // above cannot supply.
    host.configuration.mutable_report_languages()->add_item("en");
    templates::load_templates("/nonexistent/server");
    auto task = make_task(R"(
        rule { condition { attachment_name_match { item: "exe" } } action { repack { description: "unsafe" } } }
        rule { action { pass {} } })",
                          testing::multipart_message());
    auto out = run(*task);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(exception_ptr_to_code(out.error), qz::EC_BAD_CONFIG);
    EXPECT_TRUE(log.contains("Error: Rules processing: cannot repack message: cannot load template file en/plain.tpl"));
    // The verdict stays as reduced; the report describes the message as received.
    EXPECT_EQ(verdict(*task), "rule { action { pass { } } }");
    // The selection survives the failure, so an error can be told from a message that had nothing
    // to repack.
    ASSERT_NE(task->repack_matches.first.find("1.3"), nullptr);
    EXPECT_EQ(out.report.nested_report_size(), 1);
    // With an error no incident is made, so this counts as an error and not as repacked, although
    // there are repack matches.
    EXPECT_EQ(counts(), "in 1;error 1;");
}

TEST_F(EngineTest, RepackSelection)
{
    // Conditions on different parts intersect to nothing: the repack rule
    // still counts as applied, and nothing is repacked.
    auto empty = make_task(R"(
        rule { condition { attachment_name_match { item: "exe" } } condition { body_match { item: "hello" } }
               action { repack { description: "d" } } }
        rule { action { pass {} } })",
                           testing::multipart_message());
    auto out = run(*empty);
    EXPECT_FALSE(out.error);
    EXPECT_TRUE(empty->repack_matches.first.empty());
    // The repack rule has left the list without selecting anything, so the pass is the verdict and
    // no repack is counted.
    EXPECT_EQ(verdict(*empty), "rule { action { pass { } } }");

    // A repack_as_match without conditions selects the whole message.
    auto whole = make_task("rule { action { repack_as_match {} } }", testing::simple_message());
    auto out2 = run(*whole);
    // No condition narrowed the selection to a part, so the match stands for the message itself.
    EXPECT_TRUE(whole->repack_matches.first.message_match());
    EXPECT_FALSE(out2.error);
    ASSERT_TRUE(whole->message);
    EXPECT_NE(whole->message->find("quarantine.zip"), std::string::npos) << *whole->message;

    // Without a parsed message the repack rule is not applied and stays.
    auto no_text = make_task("rule { action { repack {} } } rule { action { reject {} } }", boost::none);
    run(*no_text);
    // The unapplied repack blocks the list, so the reject behind it has no effect, and the third
    // message below is only counted on arrival.
    EXPECT_EQ(verdict(*no_text), "rule { action { repack { } } } rule { action { reject { } } }");
    EXPECT_EQ(counts(), "in 1;passed 1;in 1;repacked 1 3;in 1;");
}

// Sender, options and the block_unchecked flag are set by the front end and move along. The
// message id is a result of processing, so the new task starts without it.
TEST(ProcessingTask, MoveCarriesInputsNotOutputs)
{
    processing_task_data_t a;
    a.mail_from = "x";
    a.block_unchecked = true;
    a.scan_options.set_mail_max_level(3);
    a.message_id = "<id>";
    processing_task_data_t b(std::move(a));
    EXPECT_EQ(*b.mail_from, "x");
    EXPECT_TRUE(b.block_unchecked);
    EXPECT_EQ(b.scan_options.mail_max_level(), 3u);
    EXPECT_TRUE(b.message_id.empty());
    EXPECT_FALSE(b.is_processing());
}

// The milter keeps one task for every message of a connection: the
// message after a repacked one starts without its matches and is not
// repacked again.
TEST_F(EngineTest, ReusedTaskStartsEachMessageWithoutThePreviousMatches)
{
    const std::string rules = R"(
        rule { condition { attachment_name_match { item: "exe" } } action { repack_as_match {} } }
        rule { action { pass {} } })";
    auto task = make_task(rules, testing::multipart_message());
    EXPECT_FALSE(run(*task).error);
    // Makes sure that the first message left matches behind; otherwise the checks after the second
    // run would prove nothing.
    ASSERT_NE(task->repack_matches.first.find("1.3"), nullptr);
    ASSERT_FALSE(task->applied_matches.first.empty());

    // The first run reduced the rule set, so it has to be given again, as does the message text.
    task->rule_set.emplace(parse_rules(rules));
    task->message = testing::simple_message();
    EXPECT_FALSE(run(*task).error);
    EXPECT_TRUE(task->repack_matches.first.empty());
    EXPECT_TRUE(task->applied_matches.first.empty());
    // An unset text shows that the second message was not rewritten.
    EXPECT_FALSE(task->message) << *task->message;
    EXPECT_EQ(task->message_id, "<s1@example.com>");
    EXPECT_EQ(counts(), "in 1;repacked 1 3;in 1;passed 1;");
}

TEST_F(EngineTest, TemplatesDirectories)
{
    // The base that a rule set's directory must lie under; only the relative one of the two below
    // is not refused.
    host.configuration.set_templates_dir("/etc/templates");
    auto task = make_task(R"(
        rule { action { set_mail_templates_dir: "custom" } }
        rule { action { set_mail_templates_dir: "/abs/dir" } }
        rule { action { set_unwrap_ssl: true } }
        variable { mail_templates_dir: "from-variable" })",
                          testing::simple_message());
    run(*task);
    // A rule set's directory is the message's own: the process-wide one
    // stays; an absolute one is refused.
    EXPECT_TRUE(host.templates.empty());
    EXPECT_TRUE(
        log.contains("Warning: Rules processing: templates directory refused, not under templates_dir: /abs/dir"));
    EXPECT_TRUE(log.contains("Warning: Rules processing: no use for action: set_unwrap_ssl: true"));
    // An action without use is applied as nothing and leaves the list.
    EXPECT_EQ(verdict(*task), "variable { mail_templates_dir: \"from-variable\" }");
}

// No rules at all is the same state as all rules used up: decided without an action, hence a pass.
TEST_F(EngineTest, EmptyRuleSetPasses)
{
    auto task = make_task("", testing::simple_message());
    auto out = run(*task);
    EXPECT_FALSE(out.error);
    EXPECT_EQ(counts(), "in 1;passed 1;");
}

// Every message of a configuration is a view over the one rule set: the
// reduction, the per-message variables and the scan results never reach
// it, and a message in flight finishes with the rule set it started with
// after the configuration has let go of it.
TEST_F(EngineTest, MessagesShareOneRuleSetThatOutlivesItsConfiguration)
{
    auto configured = std::make_shared<const qz::RuleSet>(parse_rules(R"(
        rule { condition { body_part_header_match { item: "^x-nothing" } } action { reject {} } }
        rule { condition { header_match { item: "^subject: hello" } } action { tempfail {} } }
        rule { action { pass {} } }
        variable { sni_host: "shared" })"));
    // A byte image taken before any message runs, to show later that the shared set was not
    // written to.
    const std::string before = configured->SerializeAsString();
    std::vector<std::unique_ptr<processing_task_data_t>> tasks;
    // The first message gets a protocol variable of its own and the second none, so a leak through
    // the shared set would show in the second verdict.
    for (const char* protocol : {"smtp", ""}) {
        tasks.push_back(make_task("", testing::simple_message()));
        tasks.back()->rule_set.emplace(configured);
        if (*protocol)
            tasks.back()->rule_set->add_variable()->set_protocol(qz::SMTP);
    }
    // Sized before the loop, because the completions keep references to the elements and growing
    // the vector would move them.
    std::vector<outcome_t> outcomes(tasks.size());
    for (std::size_t i = 0; i < tasks.size(); ++i)
        start(*tasks[i], outcomes[i]);
    // Both wait in the body-part header condition; a new configuration
    // replaces the rule set meanwhile.
    const qz::RuleSet* shared = configured.get();
    configured = std::make_shared<const qz::RuleSet>(parse_rules("rule { action { discard {} } }"));
    host.io_service.run();

    for (std::size_t i = 0; i < tasks.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(outcomes[i].calls, 1);
        EXPECT_EQ(tasks[i]->rule_set->shared_source().get(), shared);
        // One rule remains: the first failed its condition, the second held, and the pass behind
        // it was cut off.
        EXPECT_EQ(tasks[i]->rule_set->rule_size(), 1);
        EXPECT_TRUE(tasks[i]->rule_set->rule(0).action().has_tempfail());
    }
    EXPECT_EQ(verdict(*tasks[0]), "rule { action { tempfail { } } } variable { sni_host: \"shared\" } "
                                  "variable { protocol: SMTP }");
    EXPECT_EQ(verdict(*tasks[1]), "rule { action { tempfail { } } } variable { sni_host: \"shared\" }");
    // The second verdict lacks the protocol variable, and the source still has the bytes it
    // started with.
    EXPECT_EQ(tasks[0]->rule_set->source().SerializeAsString(), before);
    EXPECT_EQ(counts(), "in 1;in 1;rejected 1 3;rejected 1 3;");
}

// The reduced list keeps the rules' and their conditions' order, with the
// match lists parallel to it: one element per evaluated condition.
TEST_F(EngineTest, ReducedListKeepsTheOrderOfRulesAndConditions)
{
    auto task = make_task(R"(
        rule { condition { header_match { item: "^subject: hello" } } condition { sni_host_in_list { item: "a" } }
               condition { smtp_mail_from_match { item: "alice" } } condition { sni_host_in_list { item: "b" } }
               action { reject {} } }
        rule { condition { smtp_mail_from_match { item: "nobody" } } action { discard {} } }
        rule { condition { sni_host_in_list { item: "c" } } condition { sni_host_in_list { item: "d" } }
               action { tempfail {} } }
        rule { condition { header_match { item: "^subject: hello" } } action { pass {} } }
        rule { action { discard {} } })",
                          testing::simple_message());
    // Taken before the run, since the reduction must change the task's view and not the source.
    const std::string before = task->rule_set->source().SerializeAsString();
    auto out = run(*task);
    EXPECT_FALSE(out.error);
    EXPECT_EQ(verdict(*task),
              "rule { condition { sni_host_in_list { item: \"a\" } } condition { sni_host_in_list { item: \"b\" } } "
              "action { reject { } } } "
              "rule { condition { sni_host_in_list { item: \"c\" } } condition { sni_host_in_list { item: \"d\" } } "
              "action { tempfail { } } } "
              "rule { action { pass { } } }");
    std::vector<std::size_t> lists;
    for (const auto& list : task->rule_matches)
        lists.push_back(list.size());
    // The first rule had two conditions evaluated and two left, which gives 2. The discard rule
    // failed and has no element. The tempfail rule had none evaluated, giving 0, and the pass rule
    // had one. The last rule is cut off behind the pass.
    EXPECT_EQ(lists, (std::vector<std::size_t>{2, 0, 1}));
    EXPECT_EQ(task->rule_set->source().SerializeAsString(), before);
    EXPECT_EQ(counts(), "in 1;");
}

// The matches of a rule that drops out go with it, even where a later
// condition's matches take their place.
TEST_F(EngineTest, MatchesOfADroppedRuleReachNoLaterRule)
{
    // The first rule selects the attachment 1.3 and then fails on the sender. The second selects
    // by body text, so its matches must stand alone.
    auto task = make_task(R"(
        rule { condition { attachment_name_match { item: "exe" } } condition { smtp_mail_from_match { item: "nobody" } }
               action { repack_as_match {} } }
        rule { condition { body_match { item: "Hello world" } } action { repack_as_match {} } }
        rule { action { pass {} } })",
                          testing::multipart_message());
    EXPECT_FALSE(run(*task).error);
    // Needed beside the next check, which would also hold if nothing had been selected.
    EXPECT_FALSE(task->repack_matches.first.empty());
    EXPECT_EQ(task->repack_matches.first.find("1.3"), nullptr);
    EXPECT_EQ(verdict(*task), "rule { action { pass { } } }");
}

// Fills a task by hand and logs it twice, first without and then with an id and addresses.
TEST(ThreatLog, LinesPerVirus)
{
    testing::log_capture_t log;
    processing_task_data_t task;
    match_t match;
    match.threat.emplace();
    match.threat->report.add_virus()->set_name("Top");
    // A virus inside a nested item gets its own line, after the one at the top level.
    match.threat->report.add_item()->add_virus()->set_name("Inner");
    task.applied_matches.first.add("1.2", match);
    report_threats(task);
    task.message_id = "<id@x>";
    task.mail_from = "a@b";
    task.rcpt_to.emplace();
    *task.rcpt_to->Add() = "c@d";
    *task.rcpt_to->Add() = "e@f";
    report_threats(task);
    // Two viruses in two calls make four lines, and both lines of a call carry the same
    // identification.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "Warning: Unidentified message: threat found: Top",
                               "Warning: Unidentified message: threat found: Inner",
                               "Warning: Message <id@x> from a@b to c@d, e@f: threat found: Top",
                               "Warning: Message <id@x> from a@b to c@d, e@f: threat found: Inner",
                           }));
}

} // namespace
} // namespace qd::rules
