/*
 * Runs the rule reduction walk against an in-memory rule list and compares the order of its edits
 * with an expected log. Each walk test hands a `model_t` to a `reductor_t` as its delegate; the
 * walk edits the model's rules, and the model notes rule removals, cuts, applied actions and the
 * finish in `log_`. Synchronous conditions answer inside the call, while the others leave their
 * continuation in `pending_` for the test to run. The last test checks the action table on actions
 * parsed from protobuf text.
 */
#include "rules/reductor.h"

#include "rules.pb.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <deque>
#include <sstream>
#include <string>
#include <vector>

namespace qd::rules {
namespace {

// A rule set model: each condition is written as
//   "t" / "f"   applicable, synchronous result true / false
//   "T" / "F"   applicable, asynchronous result (answered by the test)
//   "-"         not applicable
// optionally prefixed by "!" for negative. A rule is its conditions and an
// action: "final", "apply" (non-final, applicable) or "noapply".
struct model_rule_t {
    std::deque<std::string> conditions; // cheap removal at the front
    std::string action;
    std::string name;
};

// Keeps the rules in a vector so that a removal shifts later ones down, as the walk expects of its
// delegate. Removing a condition writes nothing to `log_`; it shows only in `remaining`.
class model_t : public reductor_t::delegate_t {
public:
    explicit model_t(std::vector<model_rule_t> rules) : rules_(std::move(rules)) {}

    bool has_rule(int rule) override { return rule < static_cast<int>(rules_.size()); }
    bool has_condition(int rule, int c) override { return c < static_cast<int>(rules_[rule].conditions.size()); }
    void remove_rule(int rule) override
    {
        log_ << "remove " << rules_[rule].name << ";";
        rules_.erase(rules_.begin() + rule);
    }
    void truncate_rules(int from) override
    {
        log_ << "truncate " << from << ";";
        rules_.resize(from);
    }
    void remove_condition(int rule, int c) override
    {
        auto& cs = rules_[rule].conditions;
        cs.erase(cs.begin() + c);
    }
    bool is_terminal_action(int rule) override { return rules_[rule].action == "final"; }
    bool apply_head_action() override
    {
        const bool applied = rules_[0].action != "noapply";
        log_ << "apply " << rules_[0].name << (applied ? "" : " (not applied)") << ";";
        return applied;
    }
    bool is_applicable(int rule, int c) override { return body(rule, c) != "-"; }
    // A body other than `t` or `f` parks the continuation, and its letter is not used after that:
    // the test chooses the answer. The result given is raw, as `body` strips the `!` and the walk
    // applies the negation itself.
    void evaluate_condition(int rule, int c, std::function<void(bool)> continuation) override
    {
        const std::string b = body(rule, c);
        if (b == "t" || b == "f")
            continuation(b == "t");
        else
            pending_.push_back(std::move(continuation));
    }
    bool is_negative(int rule, int c) override { return rules_[rule].conditions[c][0] == '!'; }
    void finish() override
    {
        ++finished_;
        log_ << "finish;";
    }

    std::string body(int rule, int c) const
    {
        const std::string& s = rules_[rule].conditions[c];
        return s[0] == '!' ? s.substr(1) : s;
    }
    // A `?` marks a rule that still has conditions, so `A? B ` is an undecided A before a B with
    // no conditions left.
    std::string remaining() const
    {
        std::string out;
        for (const auto& r : rules_) {
            out += r.name;
            if (!r.conditions.empty())
                out += "?";
            out += " ";
        }
        return out;
    }

    std::vector<model_rule_t> rules_;
    std::ostringstream log_;
    std::vector<std::function<void(bool)>> pending_;
    int finished_ = 0;
};

struct case_t {
    const char* label;
    std::vector<model_rule_t> rules;
    std::string log;
    std::string remaining;
};

// Trace of the shielding case: A keeps its `-`, so the walk moves to index 1. B's `t` holds and is
// removed, but its action is not applied away from the head. Being final, B still cuts the list at
// 2, which drops C.
TEST(Reductor, SynchronousCases)
{
    const std::vector<case_t> cases = {
        {"empty rule list", {}, "finish;", ""},
        {"final head without conditions cuts the rest",
         {{{}, "final", "A"}, {{"t"}, "final", "B"}},
         "apply A;truncate 1;finish;",
         "A "},
        {"non-final head applied and removed",
         {{{}, "apply", "A"}, {{"t"}, "final", "B"}},
         "apply A;remove A;apply B;finish;",
         "B "},
        {"negative condition: false holds, true fails",
         {{{"!t"}, "final", "A"}, {{"!f"}, "final", "B"}},
         "remove A;apply B;finish;",
         "B "},
        {"undecided rule shields a final rule behind it",
         {{{"-"}, "final", "A"}, {{"t"}, "final", "B"}, {{}, "final", "C"}},
         "truncate 2;finish;",
         "A? B "},
        {"second condition fails: rule removed, next takes its index",
         {{{"t", "f"}, "final", "A"}, {{}, "final", "B"}},
         "remove A;apply B;finish;",
         "B "},
        {"unapplied non-final head stays; later non-final rules are not applied",
         {{{}, "noapply", "A"}, {{"t"}, "apply", "B"}, {{}, "final", "C"}},
         "apply A (not applied);finish;",
         "A B C "},
        {"held conditions deleted, inapplicable ones stay", {{{"t", "-", "t"}, "final", "A"}}, "finish;", "A? "},
        {"no rule left", {{{"f"}, "final", "A"}, {{}, "apply", "B"}}, "remove A;apply B;remove B;finish;", ""},
    };
    for (const auto& c : cases) {
        model_t model(c.rules);
        reductor_t reductor(model);
        reductor.start();
        EXPECT_EQ(model.log_.str(), c.log) << c.label;
        EXPECT_EQ(model.remaining(), c.remaining) << c.label;
        EXPECT_EQ(model.finished_, 1) << c.label;
    }
}

TEST(Reductor, AsynchronousResultsResumeTheWalk)
{
    model_t model({{{"T", "t"}, "apply", "A"}, {{"F"}, "final", "B"}, {{}, "final", "C"}});
    reductor_t reductor(model);
    reductor.start();
    ASSERT_EQ(model.pending_.size(), 1u);
    EXPECT_EQ(model.finished_, 0);
    // The continuation is taken out and the list cleared before the call, because `first(true)`
    // resumes the walk at once and B's evaluation pushes a new entry into `pending_`.
    auto first = std::move(model.pending_.back());
    model.pending_.clear();
    first(true); // A holds entirely: applied and removed; B waits
    EXPECT_EQ(model.log_.str(), "apply A;remove A;");
    ASSERT_EQ(model.pending_.size(), 1u);
    auto second = std::move(model.pending_.back());
    model.pending_.clear();
    // True makes B hold, as it is not negative. B stands at index 0 after A left, so its action is
    // applied, and C is cut at index 1.
    second(true);
    EXPECT_EQ(model.log_.str(), "apply A;remove A;apply B;truncate 1;finish;");
    EXPECT_EQ(model.remaining(), "B ");
}

TEST(Reductor, ManySynchronousConditionsDoNotGrowTheStack)
{
    model_rule_t big{{}, "final", "A"};
    // Had each synchronous answer called back into the walk, this would nest 200000 evaluations
    // deep. Each held condition is erased at index 0, which a deque does without shifting the
    // rest.
    big.conditions.assign(200000, "t");
    std::vector<model_rule_t> rules;
    rules.push_back(big);
    model_t model(rules);
    reductor_t reductor(model);
    reductor.start();
    EXPECT_EQ(model.log_.str(), "apply A;finish;");
}

TEST(Reductor, ActionTable)
{
    // `final` and `use` are the expected answers of `is_final_action` and `has_mail_use`. They can
    // differ: `repack` means something for mail yet does not end the walk.
    struct row_t {
        const char* text;
        bool final;
        bool use;
    };
    const std::vector<row_t> rows = {
        {"block_as_match {}", true, true},
        {"block_as_blacklist {}", true, true},
        {"reject {}", true, true},
        {"discard {}", true, true},
        {"tempfail {}", true, true},
        {"pass {}", true, true},
        {"repack {}", false, true},
        {"set_mail_templates_dir: \"x\"", false, true},
        {"repack_as_match {}", false, true},
        {"add_header { name: \"a\" value: \"b\" }", false, true},
        {"change_header { name: \"a\" }", false, true},
        {"set_unwrap_ssl: true", false, false},
        {"set_http_templates_dir: \"x\"", false, false},
        {"ask {}", false, false},
        {"", false, false},
    };
    for (const auto& row : rows) {
        qz::RuleAction action;
        ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(row.text, &action)) << row.text;
        EXPECT_EQ(is_final_action(action), row.final) << row.text;
        EXPECT_EQ(has_mail_use(action), row.use) << row.text;
    }
}

} // namespace
} // namespace qd::rules
