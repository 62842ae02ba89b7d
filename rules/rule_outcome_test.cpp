/*
 * Checks how a reduced rule set is turned into a verdict and how a finished task is turned into a
 * result. Rule sets are written as protobuf text, parsed, wrapped in a `message_rule_set_t` or put
 * into a task, and passed to `read_outcome` or `read_result`. Most tests walk a table of cases,
 * with the rule text as the trace, so a failure names the input that caused it. One test also lets
 * the rule set view go out of scope before it looks at the action.
 */
#include "rules/rule_outcome.h"

#include "rules/task.h"
#include "rules/test_host.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qd::rules {
namespace {

using testing::parse_rules;

// Covers the decided actions, a sample of the undecided ones and the empty set. Reject and
// tempfail appear with and without a description, since an unset one must leave the text empty and
// the message still spam.
TEST(RuleOutcome, HeadRuleDecides)
{
    struct case_t {
        const char* rules;
        bool decided;
        bool spam;
        std::string description;
        // Expected as the action's case even when undecided; only an empty set, an empty action or
        // remaining conditions give ACTION_NOT_SET.
        qz::RuleAction::ActionCase head_action;
    };
    const std::vector<case_t> cases = {
        {"", true, false, "", qz::RuleAction::ACTION_NOT_SET},
        {"rule { action { pass {} } }", true, false, "", qz::RuleAction::kPass},
        {"rule { action { block_as_match {} } }", true, true, "", qz::RuleAction::kBlockAsMatch},
        {"rule { action { block_as_blacklist {} } }", true, true, "", qz::RuleAction::kBlockAsBlacklist},
        {"rule { action { discard {} } }", true, true, "", qz::RuleAction::kDiscard},
        {"rule { action { reject { description: 'Blocked by policy' } } }", true, true, "Blocked by policy",
         qz::RuleAction::kReject},
        {"rule { action { reject {} } }", true, true, "", qz::RuleAction::kReject},
        {"rule { action { tempfail { description: 'later' } } }", true, true, "later", qz::RuleAction::kTempfail},
        {"rule { action { tempfail {} } }", true, true, "", qz::RuleAction::kTempfail},
        // Only the head rule counts.
        {"rule { action { pass {} } } rule { action { discard {} } }", true, false, "", qz::RuleAction::kPass},
        {"rule { action { repack {} } }", false, false, "", qz::RuleAction::kRepack},
        {"rule { action { repack_as_match {} } }", false, false, "", qz::RuleAction::kRepackAsMatch},
        {"rule { action { add_header { name: 'X' value: 'y' } } }", false, false, "", qz::RuleAction::kAddHeader},
        {"rule { action { change_header { name: 'Subject' } } }", false, false, "", qz::RuleAction::kChangeHeader},
        {"rule { action { ask {} } }", false, false, "", qz::RuleAction::kAsk},
        {"rule { action {} }", false, false, "", qz::RuleAction::ACTION_NOT_SET},
        // A head rule with conditions left is undecided, whatever its action.
        {"rule { condition { total_spam_score_gt: 5 } action { discard {} } }", false, false, "",
         qz::RuleAction::ACTION_NOT_SET},
    };
    // The expectations don't stop the loop, so one run reports each failing row.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rules);
        const rule_outcome_t outcome = read_outcome(message_rule_set_t(parse_rules(c.rules)));
        EXPECT_EQ(outcome.decided, c.decided);
        EXPECT_EQ(outcome.spam, c.spam);
        EXPECT_EQ(outcome.description, c.description);
        EXPECT_EQ(outcome.head_action, c.head_action);
    }
}

// The value must come from the first variable that has a score, not simply from the first
// variable: the second row skips one without a score and takes 7.25, not the later 1.
TEST(RuleOutcome, FirstSpamScoreVariable)
{
    struct case_t {
        const char* rules;
        std::optional<float> score;
    };
    // The last row has a score of 0 behind a head rule that is still undecided. It must come back
    // as 0 and not as nullopt, which shows that the score depends neither on its value nor on the
    // verdict.
    const std::vector<case_t> cases = {
        {"variable { protocol: SMTP }", std::nullopt},
        {"variable { protocol: SMTP } variable { total_spam_score: 7.25 } variable { total_spam_score: 1 }", 7.25f},
        {"rule { condition { total_spam_score_gt: 5 } action { pass {} } } variable { total_spam_score: 0 }", 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rules);
        EXPECT_EQ(read_outcome(message_rule_set_t(parse_rules(c.rules))).total_spam_score, c.score);
    }
}

// The head action itself comes with the verdict, held with the rule set,
// exactly when the head rule has no conditions left.
TEST(RuleOutcome, HeadActionHeldWithTheRuleSet)
{
    struct case_t {
        const char* rules;
        bool has_action;
    };
    // In the last row the action is present but empty: the pointer is set although its case is
    // ACTION_NOT_SET, so a null test and a case test are not interchangeable.
    const std::vector<case_t> cases = {
        {"", false},
        {"rule { condition { total_spam_score_gt: 5 } action { discard {} } }", false},
        {"rule { action { reject { description: 'Blocked by policy' } } }", true},
        {"rule { action {} }", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rules);
        // Declared outside the inner block so that it outlives `rules`. The action is then read
        // through the outcome's own share of the rule set.
        rule_outcome_t outcome;
        {
            // The view goes; the action stays readable.
            const message_rule_set_t rules(parse_rules(c.rules));
            outcome = read_outcome(rules);
        }
        ASSERT_EQ(outcome.action != nullptr, c.has_action);
        if (outcome.action) {
            EXPECT_EQ(outcome.action->action_case(), outcome.head_action);
        }
    }
}

// The result of a task: its rule set's verdict, the error and the report;
// a task without a rule set reads as one with no rules.
TEST(RuleOutcome, ResultOfATask)
{
    processing_task_data_t task;
    qd::MimeScanReport report;
    // One nested report marks this report, so the count checked below shows that it was carried
    // into the result.
    report.add_nested_report();
    // Exception pointers compare equal when they refer to the same exception object, so the check
    // below proves that the error was handed on and not replaced.
    const auto error = std::make_exception_ptr(std::runtime_error("scan"));
    const processing_result_t bare = read_result(task, error, report);
    EXPECT_TRUE(bare.verdict.decided);
    EXPECT_FALSE(bare.verdict.spam);
    EXPECT_EQ(bare.error, error);
    EXPECT_EQ(bare.report.nested_report_size(), 1);
    EXPECT_FALSE(bare.reply_failed);

    // The same task now gets a rule set, so the verdict must change from clean to spam, with the
    // description and the score taken from it.
    task.rule_set.emplace(parse_rules("rule { action { tempfail { description: 'later' } } } "
                                      "variable { total_spam_score: 3 }"));
    const processing_result_t judged = read_result(task, nullptr, qd::MimeScanReport());
    EXPECT_TRUE(judged.verdict.spam);
    EXPECT_EQ(judged.verdict.description, "later");
    EXPECT_EQ(judged.verdict.total_spam_score, 3.0f);
    EXPECT_FALSE(judged.error);
}

} // namespace
} // namespace qd::rules
