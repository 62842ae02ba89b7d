#include "rules/message_rule_set.h"
#include "rules/rule_remainder.h"
#include "rules/test_host.h"

#include <gtest/gtest.h>

namespace qd::rules {
namespace {

using testing::parse_rules;
using testing::text_of;

// A field number no schema of ours uses, with a varint value.
const std::string unknown_field = "\xf8\x06\x07";

// The protobuf form of a view is the rule set as a reduced copy of it would
// be: rules, conditions and variables in order, the message's variables
// after the shared ones, and fields of a newer schema kept.
TEST(MessageRuleSet, ProtobufFormIsTheReducedRuleSet)
{
    qz::RuleSet rules = parse_rules(R"(
        rule { condition { header_match { item: "a" } } condition { header_match { item: "b" } }
               action { reject {} } }
        rule { action { pass {} } }
        variable { sni_host: "shared" })");
    std::string rule_bytes = rules.rule(0).SerializeAsString() + unknown_field;
    ASSERT_TRUE(rules.mutable_rule(0)->ParseFromString(rule_bytes));
    std::string bytes = rules.SerializeAsString() + unknown_field;
    ASSERT_TRUE(rules.ParseFromString(bytes));
    const auto shared = std::make_shared<const qz::RuleSet>(rules);

    message_rule_set_t whole(shared);
    EXPECT_EQ(whole.to_rule_set().SerializeAsString(), shared->SerializeAsString());

    message_rule_set_t view(shared);
    view.add_variable()->set_protocol(qz::SMTP);
    rule_remainder_t remainder(*shared);
    remainder.remove_condition(0, 0);
    view.keep(remainder);
    ASSERT_EQ(view.rule_size(), 2);
    EXPECT_EQ(view.rule(0).condition_size(), 1);
    EXPECT_EQ(text_of(view.rule(1)), "action { pass { } }");
    qz::RuleSet expected = rules;
    expected.mutable_rule(0)->mutable_condition()->DeleteSubrange(0, 1);
    expected.add_variable()->set_protocol(qz::SMTP);
    EXPECT_EQ(view.to_rule_set().SerializeAsString(), expected.SerializeAsString());
    EXPECT_EQ(view.DebugString(), expected.DebugString());
    // The shared rule set is as it was.
    EXPECT_EQ(shared->rule(0).condition_size(), 2);
    EXPECT_EQ(shared->variable_size(), 1);
}

TEST(MessageRuleSet, EmptyViewHasNoRulesAndNoVariables)
{
    message_rule_set_t none;
    EXPECT_EQ(none.rule_size(), 0);
    EXPECT_EQ(none.variable_size(), 0);
    EXPECT_EQ(none.to_rule_set().ByteSizeLong(), 0u);
    message_rule_set_t null_source{shared_rule_set_t()};
    EXPECT_EQ(null_source.rule_size(), 0);
}

} // namespace
} // namespace qd::rules
