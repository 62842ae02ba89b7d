// One message's share of the loop: its text searches run on the loop until
// the share (counted over all its conditions and parts) is spent, and the
// rest on the worker pool. Answers, matches and regex errors are those of
// a search made wholly on the loop, wherever the hand-over falls; a
// message's searches do not wait behind another message's long job; and a
// processing dropped, stopped or shut down while a search is out ends
// quietly.
#include "rules/conditions/body_search.h"
#include "rules/conditions/conditions.h"
#include "rules/engine.h"
#include "rules/patterns/message_text.h"
#include "rules/test_host.h"
#include "rules/test_messages.h"

#include "framework/exception_text.h"

#include <gtest/gtest.h>

#include <future>
#include <ostream>
#include <set>

namespace qd::rules {
namespace {

using testing::parse_rules;
using testing::text_of;

std::string filler(std::size_t size)
{
    std::string text;
    while (text.size() < size)
        text += "Lorem ipsum dolor sit amet, consectetur adipiscing elit ";
    return text;
}

// Three text parts of about 6 KiB (the first and the last end in the
// pattern's text), one part that is no text, and header fields of the
// same size, the Subject last.
std::string sliced_message()
{
    const std::string part = filler(6 << 10);
    return testing::crlf({
        "From: a@example.com",
        "X-One: " + filler(6 << 10),
        "X-Two: " + filler(6 << 10),
        "Subject: " + filler(6 << 10) + " cheap pills",
        "MIME-Version: 1.0",
        "Content-Type: multipart/mixed; boundary=b",
        "",
        "--b",
        "Content-Type: text/plain; charset=iso-8859-1",
        "",
        part + " gr\xfc\xdf"
               "e",
        "--b",
        "Content-Type: text/plain",
        "",
        part,
        "--b",
        "Content-Type: application/octet-stream",
        "",
        part + " gruesse",
        "--b",
        "Content-Type: text/plain; charset=utf-8",
        "",
        part + " Gr\xc3\xbc\xc3\x9f"
               "e",
        "--b--",
    });
}

struct evaluated_t {
    std::string answer;
    std::string matches;
    int regex_errors = 0;
    bool off_loop = false;

    bool operator==(const evaluated_t& o) const
    {
        return answer == o.answer && matches == o.matches && regex_errors == o.regex_errors;
    }
};

std::ostream& operator<<(std::ostream& out, const evaluated_t& e)
{
    return out << e.answer << " / " << e.matches << " / " << e.regex_errors << (e.off_loop ? " (pool)" : "");
}

std::string text_of_matches(const match_set_t& matches)
{
    std::string text;
    auto one = [&](const match_t& m) {
        text += m.body_regex ? *m.body_regex : m.header_regex ? *m.header_regex : "(empty)";
        text += "; ";
    };
    for (const auto& [id, match] : matches.by_id()) {
        text += id + "=";
        one(match);
    }
    if (matches.message_match()) {
        text += "message=";
        one(*matches.message_match());
    }
    return text;
}

class LoopShareTest : public ::testing::Test {
protected:
    testing::test_host_t host;
    testing::log_capture_t log;

    // With `left` unset the searches run wholly here; else the share has
    // `left` bytes left and the rest goes to the pool.
    evaluated_t evaluate(const qz::RuleCondition& condition, const std::string& message,
                         std::optional<std::size_t> left)
    {
        log.take();
        auto parsed = testing::parse(message);
        auto text = std::make_shared<message_text_t>();
        loop_share_t share;
        if (left)
            share.charge(loop_share_t::bytes - *left, std::chrono::steady_clock::duration::zero());
        const off_loop_t off_loop{host.workers.make_queue(), text, share, parsed};
        const off_loop_t* where = left ? &off_loop : nullptr;
        match_set_t matches;
        evaluated_t out;
        try {
            const evaluation_result_t result =
                condition.has_header_match()
                    ? conditions::evaluate_header_match(condition, *parsed, *text, matches, where)
                    : conditions::evaluate_body_match(condition, 20, *parsed, *text, matches, where);
            if (result.value) {
                out.answer = *result.value ? "true" : "false";
            } else {
                out.off_loop = true;
                result.task->start([&](const std::exception_ptr& e, bool value) {
                    out.answer = e ? describe_exception(e) : value ? "true" : "false";
                });
                host.io_service.run();
                host.io_service.restart();
            }
        } catch (...) {
            out.answer = describe_exception(std::current_exception());
        }
        out.matches = text_of_matches(matches);
        out.regex_errors = log.count("Cannot process regex");
        return out;
    }
};

// The share ends at its bytes or its time, whichever comes first; a
// search that tries no pattern always fits.
TEST(LoopShare, EndsAtItsBytesOrItsTime)
{
    using std::chrono::microseconds;
    struct case_t {
        const char* name;
        std::size_t charged;
        microseconds took;
        std::size_t next;
        bool fits;
    };
    const case_t cases[] = {
        {"fresh, the whole share", 0, microseconds(0), loop_share_t::bytes, true},
        {"fresh, more than the share", 0, microseconds(0), loop_share_t::bytes + 1, false},
        {"bytes left", loop_share_t::bytes - 10, microseconds(0), 10, true},
        {"bytes spent", loop_share_t::bytes - 10, microseconds(0), 11, false},
        {"time left", 1, loop_share_t::time - microseconds(1), 1, true},
        {"time spent", 1, loop_share_t::time, 1, false},
        {"time spent, nothing to search", 1, loop_share_t::time * 2, 0, true},
    };
    for (const case_t& c : cases) {
        loop_share_t share;
        share.charge(c.charged, c.took);
        EXPECT_EQ(share.fits(c.next), c.fits) << c.name;
    }
}

qz::RuleCondition condition_of(const std::string& text)
{
    const qz::RuleSet rules = parse_rules("rule { condition { " + text + " } action { pass {} } }");
    return rules.rule(0).condition(0);
}

TEST_F(LoopShareTest, SlicedAsOnTheLoop)
{
    const char* const conditions[] = {
        R"c(body_match { item: "gr\u00fc\u00dfe" })c",
        R"c(body_match { item: "(gr)\u00fc\u00dfe|(zq)\\2x" })c",
        R"c(negative: true body_match { item: "gr\u00fc\u00dfe" })c",
        R"c(body_match { item: "nowhere" item: "gr\u00fc\u00dfe" })c",
        R"c(body_match { item: "gr\u00fc\u00dfe" item: "(unclosed" })c",
        R"c(body_match { item: "nowhere" item: "(unclosed" })c",
        R"c(body_match { item: "(unclosed" item: "gr\u00fc\u00dfe" })c",
        R"c(header_match { item: "^subject:.*(free|cheap).*(money|pills)" })c",
        R"c(header_match { item: "^x-two:.*(x)\\1" item: "cheap pills$" })c",
        R"c(negative: true header_match { item: "cheap pills" })c",
        R"c(header_match { item: "nowhere" item: "(unclosed" })c",
        R"c(header_match { item: "nowhere" })c",
    };
    const std::string message = sliced_message();
    std::set<std::string> answers;
    for (const char* text : conditions) {
        SCOPED_TRACE(text);
        const qz::RuleCondition condition = condition_of(text);
        const evaluated_t whole = evaluate(condition, message, std::nullopt);
        answers.insert(whole.answer + (whole.regex_errors ? " with a regex error" : ""));
        // The hand-over before the first subject, after one or two, and none.
        for (const std::size_t left :
             {std::size_t{0}, std::size_t{7} << 10, std::size_t{14} << 10, loop_share_t::bytes}) {
            SCOPED_TRACE(left);
            EXPECT_EQ(evaluate(condition, message, left), whole);
        }
    }
    // Matches, misses and errors of both kinds are all among the cases.
    EXPECT_EQ(answers.size(), 4u) << ::testing::PrintToString(answers);
    const evaluated_t spent = evaluate(condition_of(conditions[0]), message, 0);
    EXPECT_TRUE(spent.off_loop);
    const std::string small = testing::crlf({"Content-Type: text/plain; charset=utf-8", "",
                                             "Gr\xc3\xbc\xc3\x9f"
                                             "e"});
    const evaluated_t fitting = evaluate(condition_of(conditions[0]), small, 1 << 10);
    EXPECT_FALSE(fitting.off_loop);
    EXPECT_EQ(fitting.answer, "true");
}

// Two header fields of many encoded words are decoded on the pool; the
// answers are those of fields decoded on the loop.
TEST_F(LoopShareTest, LongEncodedFieldsDecodedOnThePool)
{
    std::string words;
    for (int i = 0; i < 3000; ++i)
        words += " =?iso-8859-1?q?w=F6rd" + std::to_string(i) + "?=";
    const std::string message = testing::crlf(
        {"From: a@example.com", "X-Words:" + words, "Subject:" + words + " =?utf-8?b?Y2hlYXAgcGlsbHM=?=", "", "body"});
    const char* const conditions[] = {
        R"c(header_match { item: "^subject:.*wörd2999 ?cheap pills$" })c",
        R"c(header_match { item: "^x-words: wörd0 ?wörd1" })c",
        R"c(negative: true header_match { item: "nowhere" })c",
        R"c(header_match { item: "nowhere" item: "(unclosed" })c",
    };
    for (const char* text : conditions) {
        SCOPED_TRACE(text);
        const qz::RuleCondition condition = condition_of(text);
        const evaluated_t whole = evaluate(condition, message, std::nullopt);
        const evaluated_t pooled = evaluate(condition, message, loop_share_t::bytes);
        EXPECT_EQ(pooled, whole);
        EXPECT_TRUE(pooled.off_loop);
        EXPECT_EQ(log.count("decoding header fields on the worker pool"), 1);
    }
    EXPECT_EQ(evaluate(condition_of(conditions[0]), message, std::nullopt).answer, "true");
}

const char* const two_body_rules = R"(
    rule { condition { body_match { item: "(x)\\1gr\u00fc\u00dfe" } } action { reject { description: "first" } } }
    rule { condition { body_match { item: "(zq)\\1|gr\u00fc\u00dfe" } } action { reject { description: "second" } } }
    rule { action { pass {} } })";

// `parts` text parts of `size` bytes, the last ending in the second rule's
// text.
std::string many_parts(int parts, std::size_t size)
{
    std::vector<std::string> lines{"From: a@example.com", "MIME-Version: 1.0",
                                   "Content-Type: multipart/mixed; boundary=b", ""};
    for (int i = 0; i < parts; ++i) {
        lines.insert(lines.end(), {"--b", "Content-Type: text/plain; charset=utf-8", "", filler(size)});
        if (i + 1 == parts)
            lines.back() += " gr\xc3\xbc\xc3\x9f"
                            "e";
    }
    lines.push_back("--b--");
    return testing::crlf(lines);
}

struct processed_t {
    std::string verdict;
    std::string error;
    int off_loop = 0;
};

class LoopShareProcessingTest : public ::testing::Test {
protected:
    testing::test_host_t host;
    engine_t engine{host};
    engine_t::processor_t processor = engine.create_processor(frontend_kind_t::milter);
    testing::log_capture_t log;

    std::unique_ptr<processing_task_data_t> start(const std::string& rules, const std::string& message, int& calls,
                                                  std::string* error = nullptr)
    {
        auto task = std::make_unique<processing_task_data_t>();
        task->rule_set.emplace(parse_rules(rules));
        task->message = message;
        processor(task.get(), [&calls, error](qd::rules::processing_result_t& processed) {
            const std::exception_ptr& e = processed.error;
            ++calls;
            if (error)
                *error = e ? describe_exception(e) : "";
        });
        return task;
    }

    processed_t process(const std::string& rules, const std::string& message)
    {
        log.take();
        int calls = 0;
        processed_t out;
        auto task = start(rules, message, calls, &out.error);
        host.io_service.run();
        host.io_service.restart();
        EXPECT_EQ(calls, 1);
        out.verdict = text_of(*task->rule_set);
        out.off_loop = log.count("on the worker pool");
        return out;
    }
};

// The share is the message's, not a condition's: ten parts of 8 KiB under
// two rules the prefilter cannot rule out make one search out for the
// first rule (after the parts that fit) and one for the second, which
// finds the share spent; the verdict is that of small parts searched on
// the loop.
TEST_F(LoopShareProcessingTest, CountedOverTheWholeMessage)
{
    const processed_t small = process(two_body_rules, many_parts(10, 100));
    const processed_t large = process(two_body_rules, many_parts(10, 8 << 10));
    EXPECT_EQ(small.off_loop, 0);
    EXPECT_EQ(large.off_loop, 2);
    EXPECT_EQ(large.verdict, small.verdict);
    EXPECT_EQ(large.error, small.error);
    EXPECT_NE(large.verdict.find("second"), std::string::npos) << large.verdict;
}

// A long job of another message holds one thread of the pool: this
// message's searches run on another one and it gets its verdict meanwhile.
TEST_F(LoopShareProcessingTest, NotQueuedBehindAnotherMessagesJob)
{
    ASSERT_GE(host.workers.size(), 2u);
    std::promise<void> open;
    std::shared_future<void> gate = open.get_future().share();
    std::promise<void> entered;
    bool long_done = false;
    host.workers.post(
        [gate, &entered] {
            entered.set_value();
            gate.wait();
        },
        [&](const std::exception_ptr&) { long_done = true; });
    entered.get_future().wait();
    int calls = 0;
    auto task = start(two_body_rules, many_parts(10, 8 << 10), calls);
    while (calls == 0)
        host.io_service.run_one();
    EXPECT_FALSE(long_done);
    EXPECT_NE(text_of(*task->rule_set).find("second"), std::string::npos);
    open.set_value();
    host.io_service.run();
    EXPECT_TRUE(long_done);
}

// A header search out on the pool (a 2 MiB Subject) when its processing
// is stopped, destroyed or shut down: nothing is called back.
TEST_F(LoopShareProcessingTest, DroppedWhileAHeaderSearchIsOut)
{
    const std::string rules = R"c(
        rule { condition { header_match { item: "^subject:.*(free|cheap).*(money|pills)" } }
               action { reject { description: "found" } } }
        rule { action { pass {} } })c";
    const std::string message = testing::simple_message(filler(2 << 20) + " cheap pills");
    EXPECT_NE(process(rules, message).verdict.find("found"), std::string::npos);
    int calls = 0;
    for (const int ending : {0, 1, 2}) {
        SCOPED_TRACE(ending);
        const int before = log.count("on the worker pool");
        auto task = start(rules, message, calls);
        while (log.count("on the worker pool") == before && host.io_service.run_one() != 0) {
        }
        ASSERT_EQ(log.count("on the worker pool"), before + 1);
        if (ending == 0)
            task->stop_processing();
        else if (ending == 1)
            task.reset();
        else
            host.shutdown();
        host.io_service.run();
        host.io_service.restart();
    }
    EXPECT_EQ(calls, 0);
}

} // namespace
} // namespace qd::rules
