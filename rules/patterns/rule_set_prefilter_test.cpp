#include "rules/patterns/pattern_prefilter.h"
#include "rules/patterns/rule_set_prefilter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace qd::rules {
namespace {

// A rule set with many patterns: one database for all of them, built once
// for the rule set and reused by every later message's copy of it.
TEST(PatternPrefilter, OneDatabasePerRuleSet)
{
    qz::RuleSet rules;
    for (int i = 0; i < 600; ++i) {
        auto* condition = rules.add_rule()->add_condition();
        if (i % 3 == 0)
            condition->mutable_header_match()->add_item("^subject: .*word-" + std::to_string(i) + "\\b");
        else if (i % 3 == 1)
            condition->mutable_body_match()->add_item("body[- ]text " + std::to_string(i));
        else
            condition->mutable_smtp_mail_from_match()->add_item("@sender" + std::to_string(i));
    }
    rules.mutable_rule(7)->mutable_condition(0)->mutable_body_match()->add_item("(x)\\1");

    const std::size_t before = prefilter_builds();
    EXPECT_FALSE(text_prefilter(rules)); // seen once: no database yet
    EXPECT_EQ(prefilter_builds(), before);
    EXPECT_FALSE(text_prefilter(rules)); // the build starts, on a thread of its own
    EXPECT_FALSE(text_prefilter(rules)); // meanwhile exact, and no second build
    wait_for_text_prefilter_builds();
    const auto first = text_prefilter(rules);
    ASSERT_TRUE(first);
    EXPECT_EQ(prefilter_builds(), before + 1);
    const qz::RuleSet copy = rules;
    EXPECT_EQ(text_prefilter(copy), first);
    EXPECT_EQ(prefilter_builds(), before + 1);
    EXPECT_EQ(first->size(), 401u);
    EXPECT_EQ(first->screened_count(), 400u);

    const prefilter_hits_t hits = first->scan("subject: a WORD-597 here and Body Text 100");
    ASSERT_FALSE(hits.all);
    // The two patterns that match, and the body patterns whose numbers
    // begin 100 (1, 10): the boundary-free prefilter takes them too.
    EXPECT_EQ(hits.ids.size(), 4u);
    EXPECT_TRUE(hits.may_match(first->index("^subject: .*word-597\\b")));
    EXPECT_TRUE(hits.may_match(first->index("body[- ]text 100")));
    EXPECT_FALSE(hits.may_match(first->index("body[- ]text 103")));
    EXPECT_FALSE(first->screened(first->index("(x)\\1")));

    // Another rule set gets a database of its own.
    rules.mutable_rule(0)->mutable_condition(0)->mutable_header_match()->set_item(0, "other");
    EXPECT_FALSE(text_prefilter(rules));
    EXPECT_FALSE(text_prefilter(rules));
    wait_for_text_prefilter_builds();
    EXPECT_NE(text_prefilter(rules), first);
    EXPECT_EQ(prefilter_builds(), before + 2);
}

// A shared rule set is found again by the object itself; a rule set of a
// message's own (a copy) is found by its patterns, as before.
TEST(PatternPrefilter, SharedRuleSetFindsItsDatabase)
{
    qz::RuleSet plain;
    for (int i = 0; i < 8; ++i)
        plain.add_rule()->add_condition()->mutable_body_match()->add_item("shared-only " + std::to_string(i));
    const auto shared = std::make_shared<const qz::RuleSet>(plain);

    const std::size_t before = prefilter_builds();
    EXPECT_FALSE(text_prefilter(shared)); // seen once: no database yet
    EXPECT_FALSE(text_prefilter(shared));
    wait_for_text_prefilter_builds();
    const auto first = text_prefilter(shared);
    ASSERT_TRUE(first);
    EXPECT_EQ(text_prefilter(shared), first);
    EXPECT_EQ(text_prefilter(std::make_shared<const qz::RuleSet>(plain)), first);
    EXPECT_EQ(text_prefilter(plain), first);
    EXPECT_EQ(text_prefilter(shared), first);
    EXPECT_EQ(prefilter_builds(), before + 1);
    EXPECT_FALSE(text_prefilter(std::shared_ptr<const qz::RuleSet>()));
}

// A process that ends while a large database is still being built ends
// as it means to: the build never reads what exit has destroyed.
TEST(PatternPrefilterDeathTest, ExitDuringABuildIsClean)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // A first, small build: whatever a build makes on first use is
            // made after the builder itself.
            qz::RuleSet small;
            small.add_rule()->add_condition()->mutable_body_match()->add_item("first-build");
            text_prefilter(small);
            text_prefilter(small);
            wait_for_text_prefilter_builds();
            qz::RuleSet rules;
            for (int i = 0; i < 3000; ++i)
                rules.add_rule()->add_condition()->mutable_body_match()->add_item("exit-word-" + std::to_string(i) +
                                                                                  "\\b[a-z]+");
            text_prefilter(rules);
            text_prefilter(rules); // starts the build
            std::exit(7);
        },
        ::testing::ExitedWithCode(7), "");
}

} // namespace
} // namespace qd::rules
