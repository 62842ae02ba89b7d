// What a processing leases of the installed budget: the parsed model at its
// measured size from the parse on, the text converted ahead beside it, all
// of it given back when the processing ends; a model the budget cannot take
// ends the processing unchecked, with the text left as it came.
#include "rules/engine.h"
#include "rules/processing.h"
#include "rules/test_host.h"
#include "rules/test_messages.h"

#include "framework/budget_lease.h"
#include "framework/error.h"
#include "framework/test_budget.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace qd::rules {
namespace {

using qd::test_budget::held;
using qd::test_budget::limit;

std::string many_parts(int parts)
{
    std::string m = "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n";
    for (int i = 0; i < parts; ++i)
        m += "--B\r\nContent-Type: text/plain\r\n\r\nx\r\n";
    return m + "--B--\r\n";
}

// Empty parts past the parser's entity bound: a walk ends at the bound
// before it sees the parts, which are held all the same.
std::string empty_parts(int parts)
{
    std::string m = "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n";
    for (int i = 0; i < parts; ++i)
        m += "--B\r\n\r\n";
    return m + "--B--\r\n";
}

std::string many_fields(int fields)
{
    std::string m;
    for (int i = 0; i < fields; ++i)
        m += "X-F: " + std::to_string(i) + "\r\n";
    return m + "\r\nbody\r\n";
}

// A text part of `size` Latin-1 bytes, converted to UTF-8 (twice the
// bytes) for a body rule.
std::string latin1_text(std::size_t size)
{
    return "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" +
           std::string(size, '\xe9') + "\r\n";
}

class ProcessingLeaseTest : public ::testing::Test {
protected:
    void SetUp() override { qd::test_budget::install(UINT64_MAX / 2); }
    void TearDown() override { cf_budget_lease_t::install(nullptr); }

    std::unique_ptr<processing_task_data_t> start(const std::string& rules, const std::string& message)
    {
        auto task = std::make_unique<processing_task_data_t>();
        task->rule_set.emplace(testing::parse_rules(rules));
        task->message = message;
        processor_(task.get(), [this](qd::rules::processing_result_t& processed) {
            const std::exception_ptr& e = processed.error;
            error_ = e;
            ++calls_;
        });
        return task;
    }
    void finish()
    {
        host_.io_service.run();
        host_.io_service.restart();
    }

    testing::test_host_t host_;
    engine_t engine_{host_};
    engine_t::processor_t processor_ = engine_.create_processor(frontend_kind_t::milter);
    std::exception_ptr error_;
    int calls_ = 0;
};

TEST_F(ProcessingLeaseTest, ModelIsLeasedAtItsMeasuredSizeUntilTheEnd)
{
    struct case_t {
        const char* name;
        std::string message;
        // Bounds of the lease per text byte.
        double at_least;
        double at_most;
    };
    const case_t cases[] = {
        {"plain", "Subject: hi\r\n\r\n" + std::string(100000, 'a') + "\r\n", 1.0, 1.2},
        {"many parts", many_parts(2000), 10, 60},
        {"empty parts past the parser's bound", empty_parts(2000), 60, 200},
        {"many fields", many_fields(5000), 10, 40},
    };
    for (const auto& c : cases) {
        auto task = start("rule { action { pass {} } }", c.message);
        ASSERT_TRUE(task->processing) << c.name;
        const double per_byte = double(task->processing->held_bytes()) / double(c.message.size());
        EXPECT_GE(per_byte, c.at_least) << c.name;
        EXPECT_LE(per_byte, c.at_most) << c.name;
        EXPECT_EQ(held, task->processing->held_bytes()) << c.name;
        finish();
        EXPECT_FALSE(error_) << c.name;
        EXPECT_EQ(held, 0u) << c.name;
    }
}

// A large text read ahead off the loop for a body rule: its converted
// bodies are leased beside the model once they are made.
TEST_F(ProcessingLeaseTest, TextConvertedAheadIsLeasedBesideTheModel)
{
    const std::string message = latin1_text(2u << 20);
    auto task = start("rule { condition { body_match { item: \"nothing here\" } } action { reject {} } }", message);
    ASSERT_TRUE(task->processing);
    const std::uint64_t model = task->processing->held_bytes();
    std::uint64_t most = 0;
    while (task->processing && host_.io_service.run_one())
        if (task->processing)
            most = std::max(most, task->processing->held_bytes());
    finish();
    EXPECT_FALSE(error_);
    EXPECT_GE(most, model + 2 * (2u << 20));
    EXPECT_EQ(held, 0u);
}

TEST_F(ProcessingLeaseTest, ModelPastTheBudgetEndsTheProcessingUnchecked)
{
    const std::string message = many_fields(1000);
    limit = message.size();
    auto task = start("rule { action { pass {} } }", message);
    finish();
    ASSERT_EQ(calls_, 1);
    ASSERT_TRUE(error_);
    EXPECT_EQ(exception_ptr_to_code(error_), qz::EC_SCAN_LIMIT_REACHED);
    ASSERT_TRUE(task->message);
    EXPECT_EQ(*task->message, message);
    EXPECT_EQ(held, 0u);
}

} // namespace
} // namespace qd::rules
