// The lookup forms of the threat and URL-category conditions: MelviD's
// answer lines name the categories, and the list form decides.
#include "rules/engine.h"
#include "rules/task.h"
#include "rules/test_host.h"
#include "rules/test_processing.h"

#include "clients/melvid/proxy.h"
#include "clients/melvid/test_ipc.h"
#include "clients/ostrel/test_fake_agent.h"

#include <gtest/gtest.h>

namespace qd::rules {
namespace {

using testing::parse_rules;
using testing::text_of;

// Runs whole messages through the processor with rules whose conditions take their list from a
// MelviD lookup, and checks which action is left. A test calls `run`, which fills a task, hands it
// to the processor and pumps the loop; a pending lookup is then answered on the fake link and
// `pump` lets the processing finish. The outcome arrives in `calls` and `error`, and the decision
// is read from the reduced rule set with `head_rule`. The returned task must be kept until the
// answer has been pumped, because the processor works on a plain pointer to it.
class LookupForms : public testing::melvid_processing_t {
protected:
    std::unique_ptr<processing_task_data_t> run(const std::string& rules, const std::string& body)
    {
        auto task = std::make_unique<processing_task_data_t>();
        task->rule_set.emplace(parse_rules(rules));
        task->message = "Subject: hi\r\nMIME-Version: 1.0\r\n\r\n" + body;
        task->scan_options.set_mail_max_level(8);
        // The callback only records the outcome. `calls` adds up over several runs in one test, so
        // a second report for the same message would show as a wrong count.
        processor(task.get(), [this](qd::rules::processing_result_t& processed) {
            const std::exception_ptr& e = processed.error;
            ++calls;
            error = e;
        });
        pump();
        return task;
    }
    // The reduced list's rules (the scan reports follow as variables).
    static std::string head_rule(const processing_task_data_t& task)
    {
        // The texts are joined without a separator, so comparing with one action also shows that
        // no further rule printed anything.
        std::string text;
        for (int i = 0; i < task.rule_set->rule_size(); ++i)
            text += text_of(task.rule_set->rule(i));
        return text;
    }
    void pump()
    {
        // A poll that runs out of work leaves the service stopped, and without `restart` the next
        // poll would return at once. Several rounds let handlers posted by earlier handlers run
        // too.
        for (int i = 0; i < 20; ++i) {
            host.io_service.restart();
            host.io_service.poll();
        }
    }
};

TEST_F(LookupForms, ThreatCategoriesNamedByTheAnswerDecide)
{
    // The fake agent decides by the body text alone, so the same rules and the same lookup answer
    // can be tried with and without a virus.
    host.agent->answer = [](const std::string& data, const ot::ScanOptions&) {
        if (data.find("infected") != std::string::npos)
            return ostrel::testing::answer_t{ostrel::testing::virus_report(qz::KE_KNOWN_VIRUS, "EICAR"), {}, {}, false};
        return ostrel::testing::answer_t{ostrel::testing::clean_report(), {}, {}, false};
    };
    const char* const rules = R"(
        rule { condition { threat_category_lookup: "AD@threats" } action { reject { description: "threat" } } }
        rule { action { pass {} } })";

    auto infected = run(rules, "infected\r\n");
    // The lookup is still open here: the link exists, but the request goes out only after `ready`.
    ASSERT_EQ(factory->made.size(), 1u);
    factory->made[0]->ready();
    EXPECT_EQ(factory->made[0]->sent.back(), "ad 1 threats");
    factory->made[0]->answer(1, {"KNOWN_VIRUS", "adware"});
    pump();
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(error);
    EXPECT_EQ(head_rule(*infected), "action { reject { description: \"threat\" } }");

    // The same answer, a clean body: the lookup holds nothing it finds.
    auto clean = run(rules, "clean\r\n");
    // The second message uses the same link, so its lookup has serial 2, and the third message
    // below has serial 3.
    factory->made[0]->answer(2, {"KNOWN_VIRUS", "adware"});
    pump();
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(head_rule(*clean), "action { pass { } }");

    // An answer naming only other categories does not match the virus.
    auto other = run(rules, "infected\r\n");
    factory->made[0]->answer(3, {"joke"});
    pump();
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(head_rule(*other), "action { pass { } }");
}

TEST_F(LookupForms, BadRequestTextsFailBothForms)
{
    // The first text has no "@" at all and the second has an unknown word before it; both are
    // refused by the same parser.
    for (const char* rules : {R"(rule { condition { threat_category_lookup: "threats" } action { pass {} } })",
                              R"(rule { condition { url_category_lookup: "XY@cats" } action { pass {} } })"}) {
        calls = 0;
        auto task = run(rules, "body\r\n");
        EXPECT_EQ(calls, 1) << rules;
        EXPECT_TRUE(error) << rules;
        EXPECT_TRUE(log.contains("Lookup: Can not detect request type. Request string is: ")) << rules;
    }
    // The text is refused before a request exists, so no link to MelviD is ever opened.
    EXPECT_TRUE(factory->made.empty());
}

} // namespace
} // namespace qd::rules
