// The URL-category conditions through the processing, with a real
// URL-category engine over a writer-made directory, and the cache test and
// keyword matching alone.
#include "rules/conditions/url_category_conditions.h"
#include "rules/conditions/category_keywords.h"

#include "rules/engine.h"
#include "rules/processing.h"
#include "rules/task.h"
#include "rules/test_host.h"
#include "rules/test_messages.h"
#include "rules/test_processing.h"

#include "framework/error.h"
#include "kuv/scanner.h"
#include "kuv/testing/db_dirs.h"
#include "mime/message.h"

#include <gtest/gtest.h>

#include <chrono>

namespace qd::rules {
namespace {

using namespace std::chrono_literals;
using testing::crlf;
using testing::make_task;
using testing::parse_rules;
using testing::processing_outcome_t;
using testing::text_of;

// Runs whole messages through an engine whose databases list adult.example under one keyword and
// chat.example under two. Each test has its own host, so it may change the configuration without
// affecting the others.
class UrlCategoryConditions : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Built on first use and shared by the later tests of the process; each host only gets its
        // path.
        static const std::string dir = [] {
            const std::string d = ::kuv::test::make_dir("rules_url_categories");
            ::kuv::test::write_into(d, "[" + ::kuv::test::strings_db("p.kuv", "porno", {"adult.example"}) + "," +
                                           ::kuv::test::strings_db("c.kuv", "chats", {"chat.example"}) + "," +
                                           ::kuv::test::strings_db("d.kuv", "drugs", {"chat.example"}) + "]");
            return d;
        }();
        host.configuration.set_kuv_dir(dir);
    }

    // The lookups' answers come from the engine's thread.
    processing_outcome_t run(processing_task_data_t& task)
    {
        return testing::run_task(processor, host.io_service, task, 20s);
    }

    // The engine refers to the host and the processor captures the engine, so the declaration
    // order must stay: members are destroyed in reverse.
    testing::test_host_t host;
    engine_t engine{host};
    engine_t::processor_t processor = engine.create_processor(frontend_kind_t::milter);
};

// The second rule has no condition, so a message without an adult URL ends in a pass. After the
// reduction rule(0) is the verdict.
const char* const refuse_adult = R"(
    rule { condition { url_category_in_list { item: UC_ADULT_CONTENT } } action { reject { description: "adult" } } }
    rule { action { pass {} } })";

// The only URL is in the Subject and the body is plain text, so the refusal can come only from a
// header report.
TEST_F(UrlCategoryConditions, UrlInSubjectRefusesTheMessage)
{
    auto task = make_task(refuse_adult, testing::simple_message("look http://adult.example/x", "plain"));
    const auto out = run(*task);
    EXPECT_FALSE(out.error);
    // The size test keeps rule(0) from being read when the reduced set is empty; the check then
    // fails and prints the set.
    EXPECT_EQ(task->rule_set->rule_size() > 0 ? task->rule_set->rule(0).action().has_reject() : false, true)
        << text_of(*task->rule_set);
    // The match is keyed by the Subject's text part, and reaches the report.
    EXPECT_NE(text_of(out.report).find("url_category { item: UC_ADULT_CONTENT }"), std::string::npos)
        << text_of(out.report);
    EXPECT_EQ(task->applied_matches.second.by_id().count("3.1"), 1u);
    // The category must also come back as a rule set variable, holding exactly one item.
    bool variable = false;
    for (const auto& v : task->rule_set->variable())
        variable = variable || (v.has_url_category() && v.url_category().item_size() == 1);
    EXPECT_TRUE(variable) << text_of(*task->rule_set);
}

TEST_F(UrlCategoryConditions, OtherCategoriesOrNoUrlPass)
{
    // Three ways to pass: a URL of other categories, no URL, and an adult URL in the
    // Content-Description of a body part, a place that does not count for this condition.
    for (const std::string& message :
         {testing::simple_message("hello", "see http://chat.example/"), testing::simple_message("hello", "none"),
          crlf({"Subject: x", "Content-Type: multipart/mixed; boundary=b", "", "--b",
                "Content-Description: http://adult.example/", "Content-Type: text/plain", "", "text", "--b--"})}) {
        auto task = make_task(refuse_adult, message);
        const auto out = run(*task);
        EXPECT_FALSE(out.error);
        ASSERT_GT(task->rule_set->rule_size(), 0);
        EXPECT_TRUE(task->rule_set->rule(0).action().has_pass()) << message << text_of(*task->rule_set);
    }
}

TEST_F(UrlCategoryConditions, SecondConditionAnswersFromTheCache)
{
    testing::log_capture_t log;
    auto task = make_task(R"(
        rule { condition { url_category_in_list { item: UC_CHATS } } action { add_header { name: "X-A" value: "1" } } }
        rule { condition { negative: true url_category_in_list { item: UC_ADULT_CONTENT } } action { reject { description: "n" } } })",
                          testing::simple_message("s", "http://chat.example/ and http://chat.example/"));
    const auto out = run(*task);
    EXPECT_FALSE(out.error);
    int found = 0;
    for (const auto& line : log.lines())
        found += line.find("found url") != std::string::npos;
    // The body names one URL twice and the scan logs both places, which makes 2 lines; a second
    // scan for the second rule would make 4.
    EXPECT_EQ(found, 2); // one scan only
    ASSERT_GT(task->rule_set->rule_size(), 0);
    // The header rule has been applied and has left the list. chat.example is not an adult URL, so
    // the negated condition holds and its reject comes to the front.
    EXPECT_TRUE(task->rule_set->rule(0).action().has_reject()) << text_of(*task->rule_set);
}

TEST_F(UrlCategoryConditions, EngineErrorFailsTheCondition)
{
    // Undoes what SetUp configured, so the lookup itself fails instead of finding no category.
    host.configuration.clear_kuv_dir();
    auto task = make_task(refuse_adult, testing::simple_message("s", "http://adult.example/"));
    const auto out = run(*task);
    ASSERT_TRUE(out.error);
    try {
        std::rethrow_exception(out.error);
    } catch (const std::exception& e) {
        // The "KUV" prefix is the context that the evaluation's on_complete gives to the error
        // code.
        EXPECT_EQ(std::string(e.what()), "KUV: Component is not installed");
    }
}

// Past the bound on distinct URLs the processing ends with the scan-limit
// error (block_unchecked decides), not with a verdict.
TEST_F(UrlCategoryConditions, TooManyDistinctUrlsEndOnTheScanLimit)
{
    testing::log_capture_t log;
    // One adult URL and max_distinct_urls others make one more than the bound. The adult URL comes
    // first, yet the message must end in the error and not in the reject.
    std::string body = "http://adult.example/ ";
    for (std::size_t i = 0; i < kuv::max_distinct_urls; ++i)
        body += "http://h" + std::to_string(i) + ".example/ ";
    auto task = make_task(refuse_adult, testing::simple_message("many", body));
    const auto out = run(*task);
    ASSERT_TRUE(out.error);
    try {
        std::rethrow_exception(out.error);
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), qz::make_error_code(qz::EC_SCAN_LIMIT_REACHED));
        EXPECT_EQ(std::string(e.what()), "KUV: Scan limit reached");
    }
    int warnings = 0;
    for (const auto& line : log.lines())
        warnings += line.find("more than 10000 distinct URLs") != std::string::npos;
    EXPECT_EQ(warnings, 1);
}

// The processing stopped, and its task data dropped, while the message's
// batch is on the engine's thread: the answer reaches nobody.
TEST_F(UrlCategoryConditions, StoppedProcessingDropsTheBatchAnswer)
{
    // 5001 distinct URLs stay below the bound of 10000, so the batch is handed to the engine
    // instead of being refused.
    std::string body = "http://adult.example/ ";
    for (int i = 0; i < 5000; ++i)
        body += "http://h" + std::to_string(i) + ".example/ ";
    auto task = make_task(refuse_adult, testing::simple_message("many", body));
    int calls = 0;
    processor(task.get(), [&calls](qd::rules::processing_result_t& processed) { ++calls; });
    host.io_service.restart();
    // poll() runs the handlers that are ready and does not wait for the engine's answer, so the
    // stop below comes while the batch can still be in work.
    host.io_service.poll();
    task->stop_processing();
    task.reset();
    // Gives a late answer up to half a second to arrive. restart() is needed in each round, since
    // an io_service that ran out of work returns at once until it is restarted.
    for (int i = 0; i < 50; ++i) {
        host.io_service.restart();
        host.io_service.run_for(10ms);
    }
    EXPECT_EQ(calls, 0);
}

// The cache test alone: hit flags, negative matches, keys.
TEST(UrlCategoryEvaluate, HitsAndNegativeMatches)
{
    auto message = testing::parse(testing::multipart_message());
    std::vector<std::shared_ptr<mime::entity_t>> entities;
    message->for_each_entity(8, [&](const mime::message_t::entity_ptr& e) { entities.push_back(e); });
    ASSERT_GE(entities.size(), 3u);
    // Builds a report that carries just the given categories; an empty list stands for a URL text
    // without a category.
    auto report = [](std::vector<int> categories) {
        qd::kuv::Report r;
        r.set_object("u");
        for (int c : categories)
            r.add_categories(static_cast<qz::UrlCategory>(c));
        return r;
    };
    kuv_cache_t cache;
    // With only chats wanted, entity 1 has it in its body, entities 0 and 2 do not, and the one
    // header report has only drugs.
    cache.append({entities[0], report({}), {{"3.1", report({qz::UC_DRUGS})}}});
    cache.append({entities[1], report({qz::UC_CHATS, qz::UC_DRUGS}), {}});
    cache.append({entities[2], report({}), {}});
    conditions::url_category_set_t wanted{};
    wanted[qz::UC_CHATS] = true;

    match_set_t by_entity, by_header;
    EXPECT_TRUE(conditions::evaluate(wanted, cache, by_entity, by_header, false));
    ASSERT_EQ(by_entity.by_id().size(), 1u);
    const auto& flags = *by_entity.by_id().begin()->second.url_categories;
    // The report of entity 1 also has drugs, but a match shows only categories that are both
    // reported and wanted, so chats is the single flag.
    for (std::size_t i = 0; i < flags.size(); ++i)
        EXPECT_EQ(flags[i], i == qz::UC_CHATS) << i;
    EXPECT_TRUE(by_header.empty());

    match_set_t neg_entity, neg_header;
    // The return value is still true, because it tells of the hit in entity 1. The recorded
    // matches are the opposite ones: the bodies of entities 0 and 2 and the header text part.
    EXPECT_TRUE(conditions::evaluate(wanted, cache, neg_entity, neg_header, true));
    EXPECT_EQ(neg_entity.by_id().size(), 2u);
    EXPECT_EQ(neg_entity.by_id().count(entities[1]->id()), 0u);
    ASSERT_EQ(neg_header.by_id().count("3.1"), 1u);
    // A negative match has no category to show, so it exists under its key but is empty.
    EXPECT_TRUE(neg_header.by_id().at("3.1").empty());
}

TEST(UrlCategoryKeywords, LinesOfALookupAnswer)
{
    // The returned count includes repeats: the second text names one category in two spellings and
    // gives 3 items. Keywords may stand inside a longer word, as in "xfree_emailx", but singular
    // forms and "Adult content" with a space match nothing.
    struct case_t {
        const char* text;
        std::vector<int> values;
    } cases[] = {
        {"Chats", {qz::UC_CHATS}},
        {"ADULT_CONTENT,adultcontent drugs", {qz::UC_ADULT_CONTENT, qz::UC_ADULT_CONTENT, qz::UC_DRUGS}},
        {"blacklist black_list", {qz::UC_BLACK_LIST}},
        {"weapon chat drug", {}},
        {"xfree_emailx", {qz::UC_FREE_EMAIL}},
        {"Adult content", {}},
    };
    for (const auto& c : cases) {
        google::protobuf::RepeatedField<int> out;
        EXPECT_EQ(conditions::match_url_category_name(c.text, &out), static_cast<int>(c.values.size())) << c.text;
        EXPECT_EQ(std::vector<int>(out.begin(), out.end()), c.values) << c.text;
    }
    // The middle line holds no keyword and adds no item, and the others keep the order of their
    // lines.
    melvid::lines_t lines;
    lines.push_back("chats");
    lines.push_back("nothing");
    lines.push_back("terrorism");
    const auto condition = conditions::make_url_category_condition(lines, true);
    EXPECT_TRUE(condition.has_negative());
    EXPECT_TRUE(condition.negative());
    EXPECT_EQ(text_of(condition), "negative: true url_category_in_list { item: UC_CHATS item: UC_TERRORISM }");
}

} // namespace
} // namespace qd::rules
