// A large message's text is read on the worker thread before the walk: the
// verdicts are those of a small message, and a processing dropped or shut
// down while the text is out ends quietly.
#include "rules/engine.h"
#include "rules/message_text.h"
#include "rules/test_host.h"
#include "rules/test_messages.h"

#include "mime/url_finder.h"

#include <gtest/gtest.h>

#include <atomic>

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
    std::string body;
    while (body.size() < size)
        body += "Lorem ipsum dolor sit amet, consectetur adipiscing elit\r\n";
    if (hit)
        body += charset == "utf-8" ? "Gr\xc3\xbc\xc3\x9f" "e\r\n" : "Gr\xfc\xdf" "e\r\n";
    return "From: a@example.com\r\nSubject: big\r\nMIME-Version: 1.0\r\n"
           "Content-Type: text/plain; charset=" +
           charset + "\r\n\r\n" + body;
}

class LargeTextTest : public ::testing::Test {
protected:
    testing::test_host_t host;
    engine_t engine{host};
    engine_t::processor_t processor = engine.create_processor(1);
    testing::log_capture_t log;

    std::unique_ptr<processing_task_data_t> make_task(const std::string& message)
    {
        auto task = std::make_unique<processing_task_data_t>();
        task->rule_set.emplace(parse_rules(body_rules));
        task->message = message;
        return task;
    }

    void start(processing_task_data_t& task, int& calls)
    {
        processor(&task, [&calls](const std::exception_ptr&, const qd::MimeScanReport&) {
            ++calls;
            return true;
        });
    }
};

TEST_F(LargeTextTest, VerdictsAsForASmallMessage)
{
    struct case_t {
        const char* charset;
        std::size_t size;
        bool hit;
        bool off_loop;
    };
    const case_t cases[] = {
        {"iso-8859-1", 2 << 20, true, true},  {"iso-8859-1", 2 << 20, false, true},
        {"utf-8", 2 << 20, true, true},       {"windows-1252", 2 << 20, true, true},
        {"iso-8859-1", 4 << 10, true, false}, {"utf-8", 4 << 10, false, false},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(std::string(c.charset) + " " + std::to_string(c.size) + (c.hit ? " hit" : " miss"));
        log.take();
        auto task = make_task(large_message(c.charset, c.size, c.hit));
        int calls = 0;
        start(*task, calls);
        host.io_service.run();
        host.io_service.restart();
        EXPECT_EQ(calls, 1);
        const std::string verdict = text_of(*task->rule_set);
        EXPECT_EQ(verdict.find("reject") != std::string::npos, c.hit) << verdict;
        EXPECT_EQ(log.count("read off the loop"), c.off_loop ? 1 : 0);
    }
}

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

    host.io_service.run();
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(log.count("read off the loop"), 3);
}

// The cache gives every entity's URLs as the finder does, in its order.
TEST(MessageTextUrls, ReplayedAsFound)
{
    const std::string message = testing::crlf({
        "From: a@example.com",
        "MIME-Version: 1.0",
        "Content-Type: multipart/mixed; boundary=b",
        "",
        "--b",
        "Content-Type: text/plain; charset=iso-8859-1",
        "",
        "see http://b\xfc" "cher.test/x?y=1 and https://example.org:8443/a/b",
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
        "no urls here",
        "--b--",
    });
    auto parsed = testing::parse(message);
    message_text_t text;
    std::atomic<bool> never{false};
    text.prepare(*parsed, 20, true, never);
    int entities = 0;
    parsed->for_each_entity(20, [&](const mime::message_t::entity_ptr& entity) {
        std::vector<std::string> found, replayed;
        auto into = [](std::vector<std::string>& list) {
            return [&list](const std::string& scheme, const std::string& host, const std::string& port,
                           const std::string& path, const std::string& query) {
                list.push_back(scheme + "|" + host + "|" + port + "|" + path + "|" + query);
            };
        };
        utils::find_urls_in_entity(into(found), *entity);
        text.body_urls()(into(replayed), *entity);
        EXPECT_EQ(replayed, found) << entity->id();
        entities += found.empty() ? 0 : 1;
    });
    EXPECT_EQ(entities, 2);
}

} // namespace
} // namespace qd::rules
