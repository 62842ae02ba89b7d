// Messages whose rule set's prefilter database is being built: a large rule
// set waits for the database without holding the event loop, a small one
// goes on exactly; a configured rule set is built before its first message;
// a message cancelled while it waits is never called back.
#include "rules/engine.h"
#include "rules/patterns/pattern_prefilter.h"
#include "rules/patterns/rule_set_prefilter.h"
#include "rules/task.h"
#include "rules/test_host.h"
#include "rules/test_processing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace qd::rules {
namespace {

using testing::processing_outcome_t;

// A rule that rejects the marker line, `text` body and header rules and
// `envelope` sender rules that never match (named after `word`, so that
// every case has a rule set of its own), and a last rule that passes.
std::shared_ptr<const qz::RuleSet> rule_set(const std::string& word, int text, int envelope)
{
    qz::RuleSet rules;
    auto* reject = rules.add_rule();
    reject->add_condition()->mutable_body_match()->add_item("^QUILD-WAIT-REJECT$");
    reject->mutable_action()->mutable_reject();
    for (int i = 0; i < text; ++i) {
        auto* rule = rules.add_rule();
        auto* condition = rule->add_condition();
        const std::string item = word + "-never-" + std::to_string(i) + "\\b";
        if (i % 2)
            condition->mutable_header_match()->add_item("^subject: " + item);
        else
            condition->mutable_body_match()->add_item(item);
        rule->mutable_action()->mutable_pass();
    }
    for (int i = 0; i < envelope; ++i) {
        auto* rule = rules.add_rule();
        rule->add_condition()->mutable_smtp_mail_from_match()->add_item("@" + word + std::to_string(i) + "\\.test$");
        rule->mutable_action()->mutable_tempfail();
    }
    rules.add_rule()->mutable_action()->mutable_pass();
    return std::make_shared<const qz::RuleSet>(rules);
}

class PrefilterWait : public ::testing::Test {
protected:
    testing::test_host_t host;
    engine_t engine{host};
    engine_t::processor_t processor = engine.create_processor(frontend_kind_t::spamd);

    std::unique_ptr<processing_task_data_t> task(const std::shared_ptr<const qz::RuleSet>& rules)
    {
        auto out = std::make_unique<processing_task_data_t>();
        out->rule_set.emplace(rules);
        out->message = "Subject: a message\r\n\r\nfirst line\r\nQUILD-WAIT-REJECT\r\n";
        out->mail_from = "a@client.test";
        return out;
    }

    // Starts the task and runs what the loop has ready at once: a message
    // that waits for a database is not called back by then. The number of
    // databases built by the time of the verdict goes to `builds`.
    void start(processing_task_data_t& task, processing_outcome_t& out, std::size_t& builds)
    {
        processor(&task, [&out, &builds](qd::rules::processing_result_t& processed) {
            const std::exception_ptr& e = processed.error;
            const qd::MimeScanReport& r = processed.report;
            ++out.calls;
            out.error = e;
            out.report = r;
            builds = prefilter_builds();
        });
        host.io_service.restart();
        host.io_service.poll();
    }
};

bool rejected(const processing_task_data_t& task)
{
    return task.rule_set->rule_size() > 0 && task.rule_set->rule(0).action().has_reject();
}

TEST_F(PrefilterWait, LargeRuleSetsWaitForTheirDatabaseSmallOnesGoOn)
{
    struct case_t {
        const char* name;
        int text;
        int envelope;
        bool configured;
        int earlier; // messages of the rule set before the one watched
        bool waits;
        bool built; // a database exists once the builds are over
    };
    const case_t cases[] = {
        {"configured, text", 3000, 0, true, 0, true, true},
        {"configured, envelope", 0, 3000, true, 0, true, true},
        {"configured, small", 20, 4, true, 0, false, true},
        {"a message's own, first seen", 3000, 0, false, 0, false, false},
        {"a message's own, seen again", 3000, 0, false, 1, true, true},
    };
    int index = 0;
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t builds_before = prefilter_builds();
        // A message's own rule set is a copy of its own each time.
        const std::string word = "case" + std::to_string(index++);
        const auto own = [&] { return rule_set(word, c.text, c.envelope); };
        auto rules = own();
        if (c.configured)
            prepare_prefilters(rules);
        for (int i = 0; i < c.earlier; ++i) {
            auto earlier = task(rules);
            const auto outcome = testing::run_task(processor, host.io_service, *earlier, std::chrono::seconds(30));
            EXPECT_FALSE(outcome.error);
            rules = own();
        }
        auto watched = task(rules);
        processing_outcome_t out;
        std::size_t builds_at_verdict = 0;
        start(*watched, out, builds_at_verdict);
        EXPECT_EQ(out.calls, c.waits ? 0 : 1);
        testing::serve_until(
            host.io_service, [&out] { return out.calls != 0; }, std::chrono::seconds(30));
        ASSERT_EQ(out.calls, 1);
        EXPECT_FALSE(out.error);
        EXPECT_TRUE(rejected(*watched));
        if (c.waits) {
            EXPECT_GT(builds_at_verdict, builds_before);
        }
        wait_for_text_prefilter_builds();
        EXPECT_EQ(prefilter_builds() > builds_before, c.built);
    }
}

// However the message ends while it waits (the front end stops it, drops
// its task, or the daemon shuts down), the build's end finds nothing to
// call, and the loop runs out of work.
TEST_F(PrefilterWait, MessageEndedWhileWaitingIsNeverCalledBack)
{
    enum class end_t { stop, drop, shutdown };
    for (const end_t end : {end_t::stop, end_t::drop, end_t::shutdown}) {
        SCOPED_TRACE(static_cast<int>(end));
        const auto rules = rule_set("ended" + std::to_string(static_cast<int>(end)), 3000, 0);
        prepare_prefilters(rules);
        auto watched = task(rules);
        processing_outcome_t out;
        std::size_t builds_at_verdict = 0;
        start(*watched, out, builds_at_verdict);
        ASSERT_EQ(out.calls, 0);
        if (end == end_t::stop)
            watched->stop_processing();
        else if (end == end_t::drop)
            watched.reset();
        else
            host.shutdown();
        wait_for_text_prefilter_builds();
        host.io_service.restart();
        host.io_service.run_for(std::chrono::seconds(30));
        EXPECT_TRUE(host.io_service.stopped());
        EXPECT_EQ(out.calls, 0);
        EXPECT_TRUE(text_prefilter(rules));
    }
}

// A front end's rule set is built when it is configured; configured again
// with the same rules (a new object), it builds nothing more.
TEST_F(PrefilterWait, ConfiguredRuleSetIsBuiltOnce)
{
    const auto rules = rule_set("configured", 40, 10);
    const std::size_t before = prefilter_builds();
    prepare_prefilters(rules);
    wait_for_text_prefilter_builds();
    const auto text = text_prefilter(rules);
    const auto envelope = envelope_prefilter(rules);
    ASSERT_TRUE(text);
    ASSERT_TRUE(envelope);
    EXPECT_EQ(prefilter_builds(), before + 2);

    const auto again = std::make_shared<const qz::RuleSet>(*rules);
    prepare_prefilters(again);
    wait_for_text_prefilter_builds();
    EXPECT_EQ(text_prefilter(again), text);
    EXPECT_EQ(envelope_prefilter(again), envelope);
    EXPECT_EQ(prefilter_builds(), before + 2);
    prepare_prefilters(nullptr);
}

} // namespace
} // namespace qd::rules
