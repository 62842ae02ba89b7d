// A large message's text is read on the worker thread before the walk: the
// verdicts are those of a small message, and a processing dropped or shut
// down while the text is out ends quietly.
#include "rules/engine.h"
#include "rules/patterns/message_text.h"
#include "rules/test_host.h"
#include "rules/test_messages.h"

#include "framework/exception_text.h"
#include "mime/url_finder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ostream>

namespace qd::rules {
namespace {

using testing::parse_rules;
using testing::text_of;

const char* const body_rules = R"(
    rule { condition { body_match { item: "gr\u00fc\u00dfe" } } action { reject { description: "found" } } }
    rule { action { pass {} } })";

// A text part of about `size` bytes in `charset`, the pattern's text at its
// end when `hit`.
std::string large_message(const std::string& charset, std::size_t size, bool hit)
{
    // Whole lines of 57 bytes are added, so the filler can exceed the size by up to 56 bytes: 4096
    // asked for gives 72 lines, 4104 bytes.
    std::string body;
    while (body.size() < size)
        body += "Lorem ipsum dolor sit amet, consectetur adipiscing elit\r\n";
    // The literals are split before "e" because it is a hex digit and would otherwise be taken
    // into the \x escape. Every charset but utf-8 gets the single bytes fc and df, which mean the
    // same letters in iso-8859-1 and windows-1252.
    if (hit)
        body += charset == "utf-8" ? "Gr\xc3\xbc\xc3\x9f"
                                     "e\r\n"
                                   : "Gr\xfc\xdf"
                                     "e\r\n";
    return "From: a@example.com\r\nSubject: big\r\nMIME-Version: 1.0\r\n"
           "Content-Type: text/plain; charset=" +
           charset + "\r\n\r\n" + body;
}

class LargeTextTest : public ::testing::Test {
protected:
    // Declaration order matters: the engine is built from the host and the processor from the
    // engine, and they are destroyed in reverse.
    testing::test_host_t host;
    engine_t engine{host};
    engine_t::processor_t processor = engine.create_processor(frontend_kind_t::milter);
    testing::log_capture_t log;

    std::unique_ptr<processing_task_data_t> make_task(const std::string& message)
    {
        auto task = std::make_unique<processing_task_data_t>();
        task->rule_set.emplace(parse_rules(body_rules));
        task->message = message;
        return task;
    }

    // Hands over a raw pointer, so the test keeps ownership and can destroy the task midway. The
    // counter is captured by reference and must outlive any callback; the caller runs the loop.
    void start(processing_task_data_t& task, int& calls)
    {
        processor(&task, [&calls](qd::rules::processing_result_t& processed) { ++calls; });
    }
};

// What a processing ended with, as far as a test compares it.
struct outcome_t {
    std::string verdict;
    std::string error;
    int regex_errors = 0;
    bool read_off_loop = false;
    bool searched_off_loop = false;

    // The two off-loop flags are left out on purpose: they differ between a large and a small
    // message, while the result must not.
    bool operator==(const outcome_t& o) const
    {
        return verdict == o.verdict && error == o.error && regex_errors == o.regex_errors;
    }
};

// Lets a failed EXPECT_EQ print both outcomes in readable form.
std::ostream& operator<<(std::ostream& out, const outcome_t& o)
{
    return out << o.verdict << " / " << o.error << " / " << o.regex_errors;
}

// Runs each rule set in three charsets, with and without the pattern's text, once large and once
// small, and requires equal outcomes. Where the work was done is checked separately.
TEST_F(LargeTextTest, VerdictsAsForASmallMessage)
{
    struct rules_t {
        const char* name;
        std::string rules;
        bool searched_off_loop; // with the text there
    };
    auto body_rule = [](const std::string& condition) {
        return "rule { condition { " + condition +
               " } action { reject { description: \"found\" } } }\n"
               "rule { action { pass {} } }";
    };
    const rules_t rule_sets[] = {
        {"screened literal", body_rules, true},
        // A back reference the prefilter cannot screen: searched in every
        // text, hit or not.
        {"unscreened", body_rule(R"(body_match { item: "(gr)\u00fc\u00dfe|(zq)\\2x" })"), true},
        {"negative", body_rule(R"(negative: true body_match { item: "gr\u00fc\u00dfe" })"), true},
        // A pattern that does not compile fails the condition only where a
        // search reaches it.
        {"bad pattern after", body_rule(R"(body_match { item: "gr\u00fc\u00dfe" item: "(unclosed" })"), true},
        {"bad pattern first", body_rule(R"(body_match { item: "(unclosed" item: "gr\u00fc\u00dfe" })"), false},
    };
    auto run = [this](const std::string& rules, const std::string& message) {
        // The log counts below are meant for this run alone, so earlier lines are taken out first.
        log.take();
        auto task = std::make_unique<processing_task_data_t>();
        task->rule_set.emplace(parse_rules(rules));
        task->message = message;
        int calls = 0;
        outcome_t out;
        processor(task.get(), [&](qd::rules::processing_result_t& processed) {
            const std::exception_ptr& e = processed.error;
            ++calls;
            out.error = e ? describe_exception(e) : "";
        });
        // run() returns once no work is left, so the callback's references to locals are still
        // good. Without restart() the next run() would return at once.
        host.io_service.run();
        host.io_service.restart();
        EXPECT_EQ(calls, 1);
        // The verdict is read from the task's rule set after the run, so the task has to live
        // until here.
        out.verdict = text_of(*task->rule_set);
        out.regex_errors = log.count("Cannot process regex");
        // Compared with exactly 1, so a text read twice would also fail the check on the large
        // message.
        out.read_off_loop = log.count("read off the loop") == 1;
        out.searched_off_loop = log.count("on the worker") == 1;
        return out;
    };
    for (const rules_t& r : rule_sets)
        for (const char* charset : {"iso-8859-1", "utf-8", "windows-1252"})
            for (const bool hit : {true, false}) {
                SCOPED_TRACE(std::string(r.name) + ", " + charset + (hit ? ", hit" : ", miss"));
                // 2 << 20 is 2 MiB and 4 << 10 is 4 KiB: the first must be read off the loop, the
                // second must not.
                const outcome_t large = run(r.rules, large_message(charset, 2 << 20, hit));
                const outcome_t small = run(r.rules, large_message(charset, 4 << 10, hit));
                EXPECT_EQ(large, small);
                EXPECT_TRUE(large.read_off_loop);
                EXPECT_FALSE(small.read_off_loop || small.searched_off_loop);
                // Without the text only the unscreened pattern is sure to be
                // searched (a rule set seen once has no prefilter yet).
                if (hit || std::string(r.name) == "unscreened") {
                    EXPECT_EQ(large.searched_off_loop, r.searched_off_loop);
                }
            }
}

// Ends processings by stop_processing(), by destroying the task and by shutting down the host. The
// shared counter must stay 0 throughout, as none of them may call back.
TEST_F(LargeTextTest, DroppedOrShutDownWhileTheTextIsOut)
{
    int calls = 0;
    auto stopped = make_task(large_message("iso-8859-1", 8 << 20, true));
    start(*stopped, calls);
    stopped->stop_processing();

    auto destroyed = make_task(large_message("iso-8859-1", 8 << 20, true));
    start(*destroyed, calls);
    destroyed.reset();

    auto shut = make_task(large_message("iso-8859-1", 8 << 20, true));
    start(*shut, calls);
    host.shutdown();

    // Runs whatever the three processings left on the loop, after their tasks were stopped,
    // destroyed or shut down.
    host.io_service.run();
    host.io_service.restart();
    EXPECT_EQ(calls, 0);
    // Shows that all three messages took the off-loop path; without it, a count of 0 calls could
    // come from reads that never went out.
    EXPECT_EQ(log.count("read off the loop"), 3);

    // The same while a body search is out on the worker.
    for (const bool destroy : {false, true}) {
        auto searching = make_task(large_message("iso-8859-1", 8 << 20, true));
        start(*searching, calls);
        const int before = log.count("on the worker");
        // Steps one handler at a time and tests the log first, so nothing more runs once the
        // search is out. run_one() returning 0 means no work is left and ends the wait. The log
        // keeps lines from earlier passes, hence the comparison with the count before.
        while (log.count("on the worker") == before && host.io_service.run_one() != 0) {
        }
        // Ends the test here if no search went out, since stopping the task would then not test
        // this case.
        ASSERT_EQ(log.count("on the worker"), before + 1);
        if (destroy)
            searching.reset();
        else
            searching->stop_processing();
        host.io_service.run();
        host.io_service.restart();
    }
    EXPECT_EQ(calls, 0);
}

// The cache gives every entity's URLs as the finder does, in its order.
TEST(MessageTextUrls, ReplayedAsFound)
{
    // Three text parts hold URLs and one binary part must yield none. They cover a non-ASCII host
    // byte, a port, an HTML character reference (&#104; is "h") and a very long query. The first
    // host is split after \xfc because "c" is a hex digit.
    const std::string message = testing::crlf({
        "From: a@example.com",
        "MIME-Version: 1.0",
        "Content-Type: multipart/mixed; boundary=b",
        "",
        "--b",
        "Content-Type: text/plain; charset=iso-8859-1",
        "",
        "see http://b\xfc"
        "cher.test/x?y=1 and https://example.org:8443/a/b",
        "--b",
        "Content-Type: text/html",
        "",
        "<a href=\"&#104;ttp://html.test/p\">x</a> http://second.test/",
        "--b",
        "Content-Type: application/octet-stream",
        "",
        "http://not-text.test/",
        "--b",
        "Content-Type: text/plain",
        "",
        "no urls here, but a long one: http://long.test/" + std::string(300, 'p') + "?" + std::string(20000, 'q'),
        "--b--",
    });
    auto parsed = testing::parse(message);
    message_text_t text;
    std::atomic<bool> never{false};
    // Prepared before any replay, and with the same 20 as the walk below so both cover the same
    // entities. The flag stays false throughout.
    text.prepare(*parsed, 20, true, never);
    int entities = 0;
    parsed->for_each_entity(20, [&](const mime::message_t::entity_ptr& entity) {
        std::vector<std::string> found, replayed;
        // Makes a callback that appends each URL to the given list, which it holds by reference.
        // The "|" keeps the five parts apart, so a port moved into the host would show as a
        // difference.
        auto into = [](std::vector<std::string>& list) {
            return [&list](const std::string& scheme, const std::string& host, const std::string& port,
                           const std::string& path, const std::string& query) {
                list.push_back(scheme + "|" + host + "|" + port + "|" + path + "|" + query);
            };
        };
        utils::find_urls_in_entity(into(found), *entity);
        text.body_urls()(into(replayed), *entity);
        // Comparing the vectors checks order and repeats as well as content.
        EXPECT_EQ(replayed, found) << entity->id();
        entities += found.empty() ? 0 : 1;
    });
    // Guards against a pass on empty lists: if the finder found nothing, every comparison above
    // would still hold.
    EXPECT_EQ(entities, 3);
}

} // namespace
} // namespace qd::rules
