// What a processing leases of the installed budget (or of its connection's
// share): the parsed model at its measured size from the parse on, the text
// made for the conditions beside it (read ahead, or on the loop as they ask
// for it), all of it given back when the processing ends; a model or a text
// the budget cannot take ends the processing unchecked, with the text left
// as it came.
#include "rules/engine.h"
#include "rules/processing.h"
#include "rules/rule_outcome.h"
#include "rules/test_host.h"
#include "rules/test_messages.h"

#include "framework/budget_lease.h"
#include "framework/error.h"
#include "framework/test_budget.h"
#include "framework/test_log_lines.h"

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

    std::unique_ptr<processing_task_data_t> start(const std::string& rules, const std::string& message,
                                                  std::shared_ptr<cf_budget_lease_t::account_t> account = nullptr)
    {
        auto task = std::make_unique<processing_task_data_t>();
        task->rule_set.emplace(testing::parse_rules(rules));
        task->message = message;
        task->budget_account = std::move(account);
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

// A small message's text is made on the loop as its conditions ask for it,
// and leased as it is made: with one byte less than the model and that text
// the condition cannot be evaluated and the message ends unchecked (logged
// as a refused model); with exactly that room it is judged as before.
// Either way the budget is whole again once the processing ends.
TEST_F(ProcessingLeaseTest, TextMadeOnTheLoopIsLeasedAndEndsUncheckedPastTheBudget)
{
    std::string encoded;
    for (int i = 0; i < 2000; ++i)
        encoded += "=E9";
    struct case_t {
        const char* name;
        const char* rules;
        std::string message;
        // The least the text made takes.
        std::uint64_t text;
    };
    const case_t cases[] = {
        {"converted body", "rule { condition { body_match { item: \"\xc3\xa9\xc3\xa9\" } } action { reject {} } }",
         latin1_text(4000), 8000},
        {"decoded header field",
         "rule { condition { header_match { item: \"^subject: \xc3\xa9\" } } action { reject {} } }",
         "Subject: =?iso-8859-1?q?" + encoded + "?=\r\n\r\nbody\r\n", 4000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto plain = start("rule { action { pass {} } }", c.message);
        ASSERT_TRUE(plain->processing);
        const std::uint64_t model = held;
        finish();
        calls_ = 0;

        // Small: made at once, within the start.
        auto task = start(c.rules, c.message);
        ASSERT_TRUE(task->processing);
        const std::uint64_t all = task->processing->held_bytes();
        EXPECT_EQ(held, all);
        EXPECT_GE(all, model + c.text);
        finish();
        EXPECT_FALSE(error_);
        EXPECT_EQ(read_outcome(*task->rule_set).head_action, qz::RuleAction::kReject);
        EXPECT_EQ(held, 0u);

        for (const std::uint64_t room : {all - 1, all}) {
            cf_log_testing::lines_t log;
            calls_ = 0;
            error_ = nullptr;
            limit = room;
            task = start(c.rules, c.message);
            finish();
            ASSERT_EQ(calls_, 1);
            EXPECT_EQ(held, 0u);
            if (room < all) {
                ASSERT_TRUE(error_);
                EXPECT_EQ(exception_ptr_to_code(error_), qz::EC_SCAN_LIMIT_REACHED);
                EXPECT_EQ(log.count("Rules processing: message budget reached, "), 1);
            } else {
                EXPECT_FALSE(error_);
                EXPECT_EQ(log.count("message budget reached"), 0);
                EXPECT_EQ(read_outcome(*task->rule_set).head_action, qz::RuleAction::kReject);
            }
        }
        limit = UINT64_MAX / 2;
    }
}

// What the front end holds of a connection and what the connection's
// processing holds count against one share: once the connection's text
// fills its share, its processing cannot lease the model; another
// connection's processing of the same message can, within its own share.
TEST_F(ProcessingLeaseTest, ProcessingLeasesFromItsConnectionsShare)
{
    const std::string message = many_fields(1000);
    auto task = start("rule { action { pass {} } }", message);
    ASSERT_TRUE(task->processing);
    const std::uint64_t model = held;
    finish();

    const std::uint64_t share = model + message.size();
    auto full = std::make_shared<qd::test_budget::account_t>(share);
    auto other = std::make_shared<qd::test_budget::account_t>(share);
    cf_budget_lease_t text(full);
    ASSERT_TRUE(text.resize(message.size() + 1));
    calls_ = 0;
    task = start("rule { action { pass {} } }", message, full);
    finish();
    ASSERT_EQ(calls_, 1);
    ASSERT_TRUE(error_);
    EXPECT_EQ(exception_ptr_to_code(error_), qz::EC_SCAN_LIMIT_REACHED);
    EXPECT_EQ(full->held, message.size() + 1);

    calls_ = 0;
    error_ = nullptr;
    cf_budget_lease_t other_text(other);
    ASSERT_TRUE(other_text.resize(message.size()));
    task = start("rule { action { pass {} } }", message, other);
    ASSERT_TRUE(task->processing);
    EXPECT_EQ(other->held, share);
    finish();
    EXPECT_FALSE(error_);
    EXPECT_EQ(other->held, message.size());
    text.release();
    other_text.release();
    EXPECT_EQ(held, 0u);
}

// What a condition starts leases of its message's connection too: Ostrel's
// answers that do not fit beside the model in the connection's share fail
// their check and the message is not checked; with room they are judged.
TEST_F(ProcessingLeaseTest, SiblingAnswersCountAgainstTheConnectionsShare)
{
    const std::string message = testing::multipart_message();
    const char* rules = "rule { condition { threat_category_in_list { item: KE_KNOWN_VIRUS } } action { reject {} } }"
                        "rule { action { pass {} } }";
    auto task = start("rule { action { pass {} } }", message);
    ASSERT_TRUE(task->processing);
    const std::uint64_t model = held;
    finish();
    for (const bool room : {false, true}) {
        SCOPED_TRACE(room ? "room for the answers" : "no room beside the model");
        auto connection = std::make_shared<qd::test_budget::account_t>(room ? model + (1u << 20) : model);
        calls_ = 0;
        error_ = nullptr;
        task = start(rules, message, connection);
        finish();
        ASSERT_EQ(calls_, 1);
        EXPECT_EQ(static_cast<bool>(error_), !room);
        if (!room) {
            EXPECT_EQ(exception_ptr_to_code(error_), qz::EC_LIMIT_REACHED);
        }
        EXPECT_EQ(connection->held, 0u);
        EXPECT_EQ(held, 0u);
    }
}

} // namespace
} // namespace qd::rules
