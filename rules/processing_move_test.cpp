// A running processing stays with the task it was started on: moving the
// task, by construction or by assignment, cancels it (its completion is
// never called) and the task moved to carries the inputs and no
// processing. The task moved from may then go at once.
#include "rules/engine.h"
#include "rules/processing.h"
#include "rules/task.h"
#include "rules/test_host.h"
#include "rules/test_messages.h"
#include "rules/test_processing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace qd::rules {
namespace {

// A front end keeps its task in place while it runs; moving one is for a
// task at rest, and for a running one it ends the processing.
static_assert(std::is_nothrow_move_constructible_v<processing_task_data_t>);
static_assert(std::is_nothrow_move_assignable_v<processing_task_data_t>);
static_assert(!std::is_move_constructible_v<processing_t>);
static_assert(!std::is_move_assignable_v<processing_t>);

const char* const rules = R"(rule { condition { header_match { item: "subject: hello" } } action { reject {} } })";

TEST(ProcessingMove, MovingARunningTaskCancelsItsProcessing)
{
    struct case_t {
        const char* name;
        std::function<std::unique_ptr<processing_task_data_t>(processing_task_data_t&)> move;
    };
    const std::vector<case_t> cases = {
        {"construction",
         [](processing_task_data_t& from) { return std::make_unique<processing_task_data_t>(std::move(from)); }},
        {"assignment to a task at rest",
         [](processing_task_data_t& from) {
             auto to = std::make_unique<processing_task_data_t>();
             *to = std::move(from);
             return to;
         }},
    };
    for (const case_t& c : cases) {
        testing::test_host_t host;
        engine_t engine{host};
        engine_t::processor_t processor = engine.create_processor(frontend_kind_t::milter);
        int calls = 0;
        auto from = testing::make_task(rules, testing::simple_message());
        from->mail_from = "alice@example.com";
        processor(from.get(), [&calls](qd::rules::processing_result_t& processed) { ++calls; });
        ASSERT_TRUE(from->is_processing()) << c.name;

        auto to = c.move(*from);
        from.reset();
        host.io_service.run();

        EXPECT_EQ(calls, 0) << c.name;
        EXPECT_FALSE(to->is_processing()) << c.name;
        ASSERT_TRUE(to->mail_from) << c.name;
        EXPECT_EQ(*to->mail_from, "alice@example.com") << c.name;
        ASSERT_TRUE(to->rule_set) << c.name;
        EXPECT_EQ(to->rule_set->rule_size(), 1) << c.name;
    }
}

// A task running a processing of its own that is assigned another task's
// inputs ends its processing too; both completions stay uncalled, and the
// task goes on to run the next message.
TEST(ProcessingMove, AssigningOverARunningTaskCancelsBoth)
{
    testing::test_host_t host;
    engine_t engine{host};
    engine_t::processor_t processor = engine.create_processor(frontend_kind_t::milter);
    int calls = 0;
    auto counted = [&calls](qd::rules::processing_result_t& processed) { ++calls; };
    auto from = testing::make_task(rules, testing::simple_message());
    auto to = testing::make_task(rules, testing::simple_message("Other"));
    processor(from.get(), counted);
    processor(to.get(), counted);

    *to = std::move(*from);
    from.reset();
    host.io_service.run();
    host.io_service.restart();
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(to->is_processing());

    to->message = testing::simple_message();
    const testing::processing_outcome_t next =
        testing::run_task(processor, host.io_service, *to, std::chrono::seconds(10));
    EXPECT_EQ(next.calls, 1);
    EXPECT_FALSE(next.error);
    EXPECT_EQ(calls, 0);
}

} // namespace
} // namespace qd::rules
