// Spam-score conditions: the comparisons from a table, and the whole road
// through a processing to the ULM stand-in over a real local socket.
#include "rules/engine.h"
#include "rules/conditions/spam_score_conditions.h"
#include "rules/task.h"
#include "rules/test_host.h"
#include "rules/test_messages.h"
#include "rules/test_processing.h"

#include "clients/antispam/score.h"
#include "framework/exception_text.h"
#include "testing/test_files.h"
#include "testing/ulm_standin.h"

#include <gtest/gtest.h>

#include <cmath>

namespace qd::rules {
namespace {

using testing::make_task;
using testing::parse_rules;
using testing::processing_outcome_t;
using testing::text_of;

// Throws on text that does not parse, so a mistyped condition fails the test instead of running
// half filled.
qz::RuleCondition condition(const std::string& text)
{
    qz::RuleCondition c;
    if (!google::protobuf::TextFormat::ParseFromString(text, &c))
        throw std::invalid_argument(text);
    return c;
}

// The score is set beforehand in every case, which keeps evaluation on the immediate path: a
// value, no task and no request.
TEST(SpamScoreConditions, ThresholdsCompareStrictly)
{
    struct case_t {
        const char* condition;
        float score;
        bool result;
        bool match;
    };
    // The value 0.5 is exact in binary, so the equal rows really compare equal numbers. The two
    // rows for a raw score of -7 work as a pair: below 0.1 yet not above 0, so negative raw scores
    // must not come out positive.
    const case_t cases[] = {
        {"total_spam_score_gt: 0.5", 0.4f, false, false},
        {"total_spam_score_gt: 0.5", 0.5f, false, false},
        {"total_spam_score_gt: 0.5", 0.6f, true, true},
        {"total_spam_score_lt: 0.5", 0.4f, true, true},
        {"total_spam_score_lt: 0.5", 0.5f, false, false},
        {"total_spam_score_lt: 0.5", 0.6f, false, false},
        {"total_spam_score_lt: 0.1", antispam::normalize_score(-7), true, true},
        {"total_spam_score_gt: 0", antispam::normalize_score(-7), false, false},
        {"total_spam_score_gt: nan", 0.6f, false, false},
        {"total_spam_score_lt: nan", 0.6f, false, false},
        // Negative: a match exactly when the comparison is false.
        {"negative: true total_spam_score_gt: 0.5", 0.4f, false, true},
        {"negative: true total_spam_score_gt: 0.5", 0.6f, true, false},
    };
    // One host serves all the cases, so the request count at the end covers the whole table.
    testing::test_host_t host;
    auto message = testing::parse(testing::simple_message());
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.condition) + " with " + std::to_string(c.score));
        const qz::RuleCondition rule_condition = condition(c.condition);
        // Score and matches are fresh for each case, so a match left by one row cannot satisfy the
        // next.
        boost::optional<float> score = c.score;
        match_set_t matches;
        // The choice goes by the presence of the field, not its value, so the row with threshold 0
        // still reaches the gt form.
        const evaluation_result_t r =
            rule_condition.has_total_spam_score_gt()
                ? conditions::evaluate_total_spam_score_gt(rule_condition, host, *message, score, matches)
                : conditions::evaluate_total_spam_score_lt(rule_condition, host, *message, score, matches);
        ASSERT_TRUE(r.value);
        EXPECT_FALSE(r.task);
        EXPECT_EQ(*r.value, c.result);
        ASSERT_EQ(!matches.empty(), c.match);
        if (c.match) {
            ASSERT_TRUE(matches.message_match());
            ASSERT_TRUE(matches.message_match()->spam_score);
            // Exact equality is right here, as the score is copied into the match without
            // arithmetic.
            EXPECT_EQ(*matches.message_match()->spam_score, c.score);
        }
    }
    EXPECT_EQ(host.ulm.requests, 0);
}

TEST(SpamScoreConditions, WithoutAScoreTheConditionIsATask)
{
    testing::test_host_t host;
    auto message = testing::parse(testing::simple_message());
    boost::optional<float> score;
    match_set_t matches;
    const auto r =
        conditions::evaluate_total_spam_score_gt(condition("total_spam_score_gt: 0.5"), host, *message, score, matches);
    EXPECT_FALSE(r.value);
    EXPECT_TRUE(r.task);
}

TEST(SpamScoreConditions, ReportVariable)
{
    qz::RuleSet rules;
    conditions::add_report(0.25f, rules.mutable_variable());
    EXPECT_EQ(text_of(rules), "variable { total_spam_score: 0.25 }");
}

// The extra text lands among the headers and must bring its own line end. When it is empty, the
// next line break closes the header block: a score of 50 gives the X-Test-Score line, a blank
// line, then the body.
std::string message_scored(const std::string& score, const std::string& extra = {})
{
    return "From: alice@example.com\r\nTo: bob@example.org\r\nSubject: Hello\r\nMessage-ID: <s1@example.com>\r\n"
           "X-Test-Score: " +
           score + "\r\n" + extra + "\r\nHello world\r\n";
}

class SpamScoreProcessing : public ::testing::Test {
protected:
    standin::temp_dir_t dir;
    testing::test_host_t host;
    standin::ulm_server_t ulm{host.io_service, standin::ulm_options_t{dir.path.string() + "/ulm.sock"}};
    engine_t engine{host};
    engine_t::processor_t processor = engine.create_processor(frontend_kind_t::spamd);
    testing::log_capture_t log;

    void SetUp() override { host.ulm.path = ulm.path(); }

    processing_outcome_t run(processing_task_data_t& task)
    {
        return testing::run_task(processor, host.io_service, task, std::chrono::seconds(5));
    }
};

TEST_F(SpamScoreProcessing, ThresholdsAgainstTheStandInsScore)
{
    // X-Test-Score 100 normalises to the float nearest to 0.8.
    struct case_t {
        const char* condition;
        const char* verdict;
    };
    // A pass here means that the condition was false and the fallback rule applied. Both rows at
    // 0.8 pass because the threshold parses to the same float as the score, so neither strict
    // comparison holds. The rows 0.01 away show each comparison on both sides.
    const case_t cases[] = {
        {"total_spam_score_gt: 0.8", "pass"},  {"total_spam_score_gt: 0.79", "reject"},
        {"total_spam_score_lt: 0.8", "pass"},  {"total_spam_score_lt: 0.81", "reject"},
        {"total_spam_score_gt: 0.81", "pass"}, {"total_spam_score_lt: 0.79", "pass"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.condition);
        auto task = make_task(std::string("rule { condition { ") + c.condition +
                                  " } action { reject { description: \"Spam\" } } }\nrule { action { pass {} } }",
                              message_scored("100"));
        const processing_outcome_t out = run(*task);
        EXPECT_FALSE(out.error);
        const std::string verdict = text_of(*task->rule_set);
        EXPECT_NE(verdict.find(std::string("action { ") + c.verdict), std::string::npos) << verdict;
        // The variable is expected for both verdicts, since the score was obtained even where the
        // condition turned out false.
        EXPECT_NE(verdict.find("variable { total_spam_score: 0.8 }"), std::string::npos) << verdict;
    }
}

// The score for 50 must lie between 0.5 and 0.7. The first rule then fails on 0.9 and the second
// on 0.1, while both conditions of the third hold and it discards. By then four conditions have
// used the one score.
TEST_F(SpamScoreProcessing, OneRequestPerMessageHoweverManyConditionsAsk)
{
    auto task = make_task(R"(
        rule { condition { total_spam_score_gt: 0.9 } action { reject { description: "Very" } } }
        rule { condition { total_spam_score_lt: 0.1 } action { pass {} } }
        rule { condition { total_spam_score_gt: 0.5 } condition { total_spam_score_lt: 0.7 }
               action { discard {} } }
        rule { action { pass {} } })",
                          message_scored("50"));
    const processing_outcome_t out = run(*task);
    EXPECT_FALSE(out.error);
    ASSERT_EQ(ulm.requests().size(), 1u);
    // The text sent is the complete message, headers included.
    EXPECT_EQ(ulm.requests()[0].message(), message_scored("50"));
    EXPECT_EQ(host.ulm.requests, 1);
    const float s = antispam::normalize_score(50);
    // Of the four rules given, the finished rule set keeps just the one that applied.
    EXPECT_EQ(task->rule_set->rule_size(), 1);
    EXPECT_TRUE(task->rule_set->rule(0).action().has_discard()) << text_of(*task->rule_set);
    // Counted rather than merely found, because add_report appends and a repeated call would show
    // up as a second variable.
    int variables = 0;
    for (const auto& v : task->rule_set->variable())
        if (v.has_total_spam_score()) {
            ++variables;
            EXPECT_EQ(v.total_spam_score(), s);
        }
    EXPECT_EQ(variables, 1);
    // The applied rule's matches carry the score.
    EXPECT_NE(text_of(out.report).find("spam_score"), std::string::npos) << text_of(out.report);
}

// The second rule would pass any message, so the error shows that a failed check ends the
// processing instead of counting as a false condition and falling through.
TEST_F(SpamScoreProcessing, AntispamFailureIsAProcessingErrorAndLeavesNoScore)
{
    ulm.set_mode(standin::ulm_mode_t::error);
    ulm.set_error_code(qz::EC_NOT_READY);
    auto task = make_task(R"(
        rule { condition { total_spam_score_gt: 0.5 } action { reject {} } }
        rule { action { pass {} } })",
                          message_scored("90"));
    const processing_outcome_t out = run(*task);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(describe_exception(out.error), "Antispam: Not ready");
    for (const auto& v : task->rule_set->variable())
        EXPECT_FALSE(v.has_total_spam_score());
    EXPECT_TRUE(log.contains("cannot evaluate condition"));
}

TEST_F(SpamScoreProcessing, NoUlmPathIsAProcessingError)
{
    host.ulm.path.clear();
    auto task = make_task("rule { condition { total_spam_score_lt: 0.5 } action { pass {} } }", message_scored("1"));
    const processing_outcome_t out = run(*task);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(describe_exception(out.error), "Antispam: Component is not installed");
}

// The front end's scan time-out bounds the wait for ULM.
TEST_F(SpamScoreProcessing, UnansweredCheckFailsAtTheScanTimeOut)
{
    ulm.set_mode(standin::ulm_mode_t::silent);
    auto task = make_task("rule { condition { total_spam_score_gt: 0.5 } action { reject {} } }", message_scored("90"));
    task->scan_options.set_scan_timeout_ms(150);
    const auto started = std::chrono::steady_clock::now();
    const processing_outcome_t out = run(*task);
    ASSERT_TRUE(out.error);
    // Only the lower bound is checked; a tight upper bound would fail on a slow machine.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(150));
    EXPECT_EQ(describe_exception(out.error),
              "Antispam: " + boost::system::error_code(boost::asio::error::timed_out).message());
    EXPECT_TRUE(log.contains("Antispam: check 0 unanswered by ULM after 150 ms"));
    // A check that timed out must also leave the client's pending table, not just report its
    // error.
    EXPECT_EQ(host.antispam->pending_checks(), 0u);
}

TEST_F(SpamScoreProcessing, CancelledProcessingDropsTheLateAnswer)
{
    ulm.set_mode(standin::ulm_mode_t::silent);
    auto task = make_task("rule { condition { total_spam_score_gt: 0.5 } action { reject {} } }", message_scored("90"));
    processing_outcome_t out;
    processor(task.get(), [&out](qd::rules::processing_result_t& processed) { ++out.calls; });
    // The request has to arrive before the cancel: otherwise no answer could be late, and there
    // would be no serial to build one with.
    testing::serve_until(
        host.io_service, [&] { return !ulm.requests().empty(); }, std::chrono::seconds(5));
    ASSERT_EQ(ulm.requests().size(), 1u);
    task->stop_processing();
    // Destroying the task frees what the check referred to, so a late answer that still reached
    // the condition would touch dead objects.
    task.reset();
    // Withdrawn at once: the client holds neither the check nor its text.
    EXPECT_EQ(host.antispam->pending_checks(), 0u);
    ulm::ServerMessage reply;
    reply.set_tag(ulm::ServerMessage::GET_SPAM_REPORT_RESPONSE);
    // The serial of the withdrawn check makes this a well-formed answer to it, so it is dropped
    // for being withdrawn and not for being unknown from the start.
    reply.set_serial(ulm.requests()[0].serial());
    reply.mutable_spam_report()->mutable_score()->set_state(ulm::SPAM_STATE_SPAM);
    reply.mutable_spam_report()->mutable_score()->set_score(90);
    reply.mutable_spam_report()->set_details("late");
    ulm.send(reply.SerializeAsString());
    // An I/O service that has stopped or run out of work returns from run at once until it is
    // restarted, and the late answer would then go unread.
    host.io_service.restart();
    host.io_service.run_for(std::chrono::milliseconds(100));
    // Covers both halves: the cancel itself does not call the completion, and neither does the
    // answer that follows.
    EXPECT_EQ(out.calls, 0);
    EXPECT_EQ(host.antispam->pending_checks(), 0u);
}

} // namespace
} // namespace qd::rules
