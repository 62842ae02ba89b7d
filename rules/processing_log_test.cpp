// The lines a flood of failing messages can cause: a condition that cannot
// be evaluated logs through a burst log of its kind, so a sender (or a
// sibling) that makes every message fail logs a bounded number of lines,
// and every message still ends with its error.
#include "rules/engine.h"
#include "rules/processing.h"
#include "rules/test_host.h"
#include "rules/test_messages.h"

#include "framework/test_log_lines.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace qd::rules {
namespace {

TEST(ProcessingLogTest, FailingConditionsLogABurstNotALinePerMessage)
{
    cf_log_testing::lines_t log;
    testing::test_host_t host;
    engine_t engine{host};
    const auto processor = engine.create_processor(frontend_kind_t::milter);
    constexpr int messages = 150;
    int errors = 0;
    std::vector<std::unique_ptr<processing_task_data_t>> tasks;
    for (int i = 0; i < messages; ++i) {
        auto task = std::make_unique<processing_task_data_t>();
        task->rule_set.emplace(testing::parse_rules(
            R"(rule { condition { body_part_header_match { item: "\377" } } action { reject {} } })"));
        task->message = testing::simple_message();
        processor(task.get(), [&errors](qd::rules::processing_result_t& processed) {
            const std::exception_ptr& error = processed.error;
            errors += error != nullptr;
        });
        tasks.push_back(std::move(task));
    }
    host.io_service.run();
    EXPECT_EQ(errors, messages);
    // All within one window of the burst log, which earlier failures of the
    // process may have begun: at most its 20 lines, never one per message.
    const int lines = log.count("Error: Rules processing: cannot evaluate condition body_part_header_match");
    EXPECT_GE(lines, 1);
    EXPECT_LE(lines, 20);
}

} // namespace
} // namespace qd::rules
