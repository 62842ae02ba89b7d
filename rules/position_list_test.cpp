#include "rules/message_rule_set.h"
#include "rules/position_list.h"
#include "rules/rule_remainder.h"

#include "rules.pb.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace qd::rules {
namespace {

std::vector<int> contents(const position_list_t& list)
{
    std::vector<int> out;
    list.for_each([&](int i) { out.push_back(i); });
    return out;
}

// Random walks of reads, erases and truncations against a vector, with the
// reduction's own pattern (same position, next one) and jumps mixed.
TEST(PositionList, AgreesWithAVectorModel)
{
    std::mt19937 random(7);
    for (int round = 0; round < 200; ++round) {
        const std::size_t size = random() % 40;
        position_list_t list(size);
        std::vector<int> model(size);
        for (std::size_t i = 0; i < size; ++i)
            model[i] = static_cast<int>(i);
        int position = 0;
        for (int step = 0; step < 60; ++step) {
            switch (random() % 6) {
            case 0:
                position = static_cast<int>(random() % (model.size() + 2)) - 1;
                break;
            case 1:
                ++position;
                break;
            case 2:
                list.erase(position);
                if (position >= 0 && static_cast<std::size_t>(position) < model.size())
                    model.erase(model.begin() + position);
                break;
            case 3:
                if (random() % 4 == 0) {
                    list.truncate(position);
                    if (position <= 0)
                        model.clear();
                    else if (static_cast<std::size_t>(position) < model.size())
                        model.resize(static_cast<std::size_t>(position));
                }
                break;
            default:
                break;
            }
            const bool inside = position >= 0 && static_cast<std::size_t>(position) < model.size();
            ASSERT_EQ(list.at(position), inside ? model[static_cast<std::size_t>(position)] : -1)
                << "round " << round << " step " << step;
            ASSERT_EQ(list.size(), model.size());
        }
        EXPECT_EQ(contents(list), model);
    }
}

qz::RuleSet rules_with(int count, int conditions)
{
    qz::RuleSet rules;
    for (int i = 0; i < count; ++i) {
        qz::Rule* rule = rules.add_rule();
        for (int c = 0; c < conditions; ++c)
            rule->add_condition()->mutable_header_match()->add_item("r" + std::to_string(i) + "c" + std::to_string(c));
        if (i % 3 == 0)
            rule->mutable_action()->mutable_repack();
        else
            rule->mutable_action()->mutable_pass();
    }
    rules.add_variable()->set_total_spam_score(1);
    return rules;
}

TEST(RuleRemainder, DeletesInPlaceAndKeepsTheReducedList)
{
    const auto shared = std::make_shared<const qz::RuleSet>(rules_with(6, 3));
    rule_remainder_t remainder(*shared);
    EXPECT_TRUE(remainder.repacks());
    remainder.remove_rule(0);         // rule 0 (repacks) leaves
    remainder.remove_condition(0, 0); // rule 1 loses c0
    remainder.remove_condition(0, 1); // and c2
    EXPECT_EQ(remainder.condition_at(0, 0), 1);
    EXPECT_EQ(remainder.condition_at(0, 1), -1);
    EXPECT_EQ(remainder.rule_at(1), 2);
    remainder.truncate_rules(3); // rules 4 and 5 leave; 3 repacks, stays
    EXPECT_TRUE(remainder.repacks());
    remainder.remove_rule(2); // rule 3 leaves: none repacks now
    EXPECT_FALSE(remainder.repacks());
    message_rule_set_t rules(shared);
    rules.keep(remainder);

    ASSERT_EQ(rules.rule_size(), 2);
    ASSERT_EQ(rules.rule(0).condition_size(), 1);
    EXPECT_EQ(rules.rule(0).condition(0).header_match().item(0), "r1c1");
    EXPECT_TRUE(rules.rule(0).action().has_pass());
    ASSERT_EQ(rules.rule(1).condition_size(), 3);
    EXPECT_EQ(rules.rule(1).condition(2).header_match().item(0), "r2c2");
    EXPECT_EQ(rules.variable_size(), 1);
    // The shared rule set is as it was.
    EXPECT_EQ(shared->rule_size(), 6);
    EXPECT_EQ(shared->rule(1).condition_size(), 3);
}

// Whether a remaining rule repacks, first asked after the walk deleted
// rules (rules 0 and 3 of six repack).
TEST(RuleRemainder, RepackingIsCountedOverWhatRemains)
{
    const qz::RuleSet rules = rules_with(6, 1);
    rule_remainder_t removed(rules);
    removed.remove_rule(0);
    removed.truncate_rules(2); // rules 3, 4 and 5 leave
    EXPECT_FALSE(removed.repacks());

    rule_remainder_t kept(rules);
    kept.remove_rule(0);
    EXPECT_TRUE(kept.repacks());
    kept.remove_rule(2); // rule 3
    EXPECT_FALSE(kept.repacks());
}

// A walk that deletes every rule at the front stays linear: 200,000 rules
// would take minutes if each deletion moved the rest.
TEST(RuleRemainder, LargeRuleSetsReduceAtTheFront)
{
    const auto shared = std::make_shared<const qz::RuleSet>(rules_with(200000, 1));
    rule_remainder_t remainder(*shared);
    for (int i = 0; i < 199999; ++i) {
        ASSERT_EQ(remainder.condition_at(0, 0), 0);
        remainder.remove_rule(0);
    }
    message_rule_set_t rules(shared);
    rules.keep(remainder);
    ASSERT_EQ(rules.rule_size(), 1);
    EXPECT_EQ(rules.rule(0).condition(0).header_match().item(0), "r199999c0");
}

} // namespace
} // namespace qd::rules
