/*
 * Checks the table of pattern kinds against the protobuf descriptor of the rule condition, so that
 * names, kinds and accessors cannot drift apart unnoticed. One test walks the rows and fills each
 * field by reflection; the other looks up chosen kinds, with and without patterns.
 */
#include "rules/patterns/pattern_kinds.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace qd::rules {
namespace {

// Each row names its own field and reads its own list: a row copied for a
// new kind and not changed throughout fails here.
TEST(PatternKinds, EachRowNamesAndReadsItsOwnField)
{
    const auto* descriptor = qz::RuleCondition::descriptor();
    std::set<int> seen;
    for (const pattern_kind_t& row : pattern_kinds()) {
        // The values of a oneof's case enum are the field numbers, so the kind can look up its
        // field directly.
        const auto* field = descriptor->FindFieldByNumber(row.kind);
        ASSERT_NE(field, nullptr) << row.name;
        EXPECT_EQ(field->name(), row.name);
        EXPECT_TRUE(seen.insert(row.kind).second) << row.name << " twice";

        qz::RuleCondition condition;
        // Asking for the mutable message also selects this field in the oneof, which the
        // condition_case check below relies on.
        auto* list = static_cast<qz::StringList*>(condition.GetReflection()->MutableMessage(&condition, field));
        list->add_item(std::string("pattern of ") + row.name);
        ASSERT_EQ(condition.condition_case(), row.kind);
        // Compares addresses, not contents: an accessor for another field would return a different
        // list object.
        EXPECT_EQ(&row.patterns(condition), list) << row.name;
        EXPECT_EQ(find_pattern_kind(row.kind), &row);
    }
    // A new row in the table needs this count raised.
    EXPECT_EQ(seen.size(), 7u);
}

TEST(PatternKinds, SyntaxAndKindsWithoutPatterns)
{
    struct case_t {
        qz::RuleCondition::ConditionCase kind;
        const pattern_syntax_t* syntax; // null: no patterns
    };
    static constexpr pattern_syntax_t text = pattern_syntax_t::text;
    static constexpr pattern_syntax_t address = pattern_syntax_t::address;
    const case_t cases[] = {
        {qz::RuleCondition::kHeaderMatch, &text},
        {qz::RuleCondition::kAttachmentNameMatch, &text},
        {qz::RuleCondition::kSmtpRcptToAllMatch, &address},
        // Lists of names or addresses, not patterns.
        {qz::RuleCondition::kSrcIpInList, nullptr},
        {qz::RuleCondition::kUrlMatchList, nullptr},
        {qz::RuleCondition::CONDITION_NOT_SET, nullptr},
    };
    for (const case_t& c : cases) {
        const pattern_kind_t* row = find_pattern_kind(c.kind);
        if (!c.syntax) {
            EXPECT_EQ(row, nullptr) << c.kind;
            continue;
        }
        ASSERT_NE(row, nullptr) << c.kind;
        EXPECT_EQ(row->syntax, *c.syntax) << row->name;
    }
}

} // namespace
} // namespace qd::rules
