// Lookup request texts and the lookup task over scripted MelviD links.
#include "rules/conditions/lookup_task.h"
#include "rules/test_host.h"

#include "clients/melvid/test_ipc.h"
#include "framework/error.h"

#include <gtest/gtest.h>

namespace qd::rules::conditions::detail {
namespace {

// Checks the parsing of request texts, and then the life of a lookup task against a fake MelviD
// link. The task tests share one pattern: build the evaluation, start it, mark the link ready, and
// answer by serial number, the first lookup of a proxy having serial 1. The fixture turns every
// report into a short text, so that a missing, repeated or wrong report shows in a single
// comparison.
TEST(LookupRequest, KindsAndTagsFromATable)
{
    struct row_t {
        const char* text;
        bool recognised;
        bool ad;
        const char* tag;
    };
    // The edge rows: "AD@@" has the one-character tag "@", "AD@" has no tag and fails, a leading
    // blank is not trimmed, and a line break inside a tag is kept.
    const row_t rows[] = {
        {"AD@Domain Admins", true, true, "Domain Admins"},
        {"ad@admins", true, true, "admins"},
        {"aD@x", true, true, "x"},
        {"LDAP@cn=Mail,dc=example,dc=test", true, false, "cn=Mail,dc=example,dc=test"},
        {"ldap@cn=x", true, false, "cn=x"},
        {"LdAp@y", true, false, "y"},
        {"AD@LDAP@name", true, true, "LDAP@name"},
        {"AD@line\nbreak", true, true, "line\nbreak"},
        {"AD@@", true, true, "@"},
        {"AD@", false, false, ""},
        {"LDAP@", false, false, ""},
        {"LDAP", false, false, ""},
        {" AD@x", false, false, ""},
        {"ADS@x", false, false, ""},
        {"", false, false, ""},
        {"A", false, false, ""},
    };
    for (const auto& row : rows) {
        auto parsed = parse_lookup_request(row.text);
        ASSERT_EQ(parsed.has_value(), row.recognised) << row.text;
        // An unrecognised text gives none, and there is nothing to compare.
        if (parsed) {
            EXPECT_EQ(parsed->ad, row.ad) << row.text;
            EXPECT_EQ(parsed->tag, row.tag) << row.text;
        }
    }
}

TEST(LookupRequest, UnrecognisedTextLogsAndThrowsInvalidArgument)
{
    testing::log_capture_t log;
    try {
        make_request_method("LDAP@");
        FAIL() << "no exception";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), qz::make_error_code(qz::EC_INVALID_ARGUMENT));
        // The error carries no context of its own here, so its text is just the code's message.
        EXPECT_STREQ(e.what(), "Invalid argument");
    }
    EXPECT_TRUE(log.contains("Error: Lookup: Can not detect request type. Request string is: LDAP@"));
}

// Holds the fake link factory, a proxy over it and the record of what was reported. The callback
// from `on_done` points into the fixture, which must therefore outlive its use.
struct task_fixture_t {
    std::shared_ptr<melvid::testing::fake_factory_t> factory = std::make_shared<melvid::testing::fake_factory_t>();
    std::shared_ptr<melvid::proxy_t> proxy = std::make_shared<melvid::proxy_t>(factory);
    std::vector<std::string> done;
    std::vector<std::string> lines_seen;

    evaluation_t::done_t on_done()
    {
        return [this](const std::exception_ptr& e, bool value) {
            if (e) {
                // An exception pointer can be read only by throwing it again; the caught text
                // becomes the entry "error ...".
                try {
                    std::rethrow_exception(e);
                } catch (const std::exception& x) {
                    done.push_back(std::string("error ") + x.what());
                }
            } else
                done.push_back(value ? "true" : "false");
        };
    }
};

TEST(LookupTask, AnswerLinesReachTheContinuationAndItsValueIsTheResult)
{
    task_fixture_t f;
    auto result = make_lookup_evaluation(f.proxy, "LDAP@cn=x", [&](const melvid::lines_t& lines) {
        for (const auto& l : lines)
            f.lines_seen.emplace_back(l);
        // The result depends on the number of lines, so "true" also proves that both arrived.
        return sync_result(lines.size() == 2);
    });
    ASSERT_TRUE(result.task);
    EXPECT_FALSE(result.value);
    // The request is registered when the task is built, not when it starts.
    EXPECT_EQ(f.proxy->pending_count(), 1u);
    EXPECT_TRUE(f.factory->made.empty()); // nothing before start
    result.task->start(f.on_done());
    auto& link = *f.factory->made[0];
    link.ready();
    // The line sent holds the kind, the serial and the tag without its prefix.
    EXPECT_EQ(link.sent.back(), "ldap 1 cn=x");
    link.answer(1, {"a", "b"});
    EXPECT_EQ(f.lines_seen, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(f.done, (std::vector<std::string>{"true"}));
    // Destroying the task destroys its request handle, and nothing of it may stay pending in the
    // proxy.
    result.task.reset();
    EXPECT_EQ(f.proxy->pending_count(), 0u);
}

TEST(LookupTask, FailuresCarryTheMelvidContext)
{
    testing::log_capture_t log;
    task_fixture_t f;
    // The return type is spelled out because a body that only throws would be deduced as void and
    // would not fit the continuation.
    auto failing = make_lookup_evaluation(f.proxy, "AD@x", [](const melvid::lines_t&) -> evaluation_result_t {
        throw boost::system::system_error(qz::make_error_code(qz::EC_INVALID_ARGUMENT), "IP network 1/x");
    });
    auto refused = make_lookup_evaluation(f.proxy, "AD@y", [](const melvid::lines_t&) { return sync_result(true); });
    // The order of the starts sets the serials used below: `failing` is 1 and `refused` is 2.
    failing.task->start(f.on_done());
    refused.task->start(f.on_done());
    auto& link = *f.factory->made[0];
    link.ready();
    link.answer(1, {"1/x"});
    link.peer()->on_lookup_error(2, qz::make_error_code(qz::EC_NO_SUCH_ENTRY));
    // Only the code of the continuation's exception is reported, under the context "MelviD"; its
    // own text, "IP network 1/x", appears in the log alone.
    EXPECT_EQ(f.done,
              (std::vector<std::string>{"error MelviD: Invalid argument", "error MelviD: No such file or directory"}));
    EXPECT_TRUE(log.contains("Error: Lookup: Can not create condition from lookup response. Error: "
                             "IP network 1/x: Invalid argument"));
    EXPECT_TRUE(log.contains("Error: MelviD client: lookup error: (serial=2): No such file or directory"));
}

TEST(LookupTask, StopWithdrawsTheLookupAndItsLateAnswer)
{
    task_fixture_t f;
    auto result = make_lookup_evaluation(f.proxy, "AD@x", [&](const melvid::lines_t&) {
        f.lines_seen.push_back("called");
        return sync_result(true);
    });
    result.task->start(f.on_done());
    auto& link = *f.factory->made[0];
    link.ready();
    // Stopped after the request went out, so the answer below is one that MelviD could really
    // still send.
    result.task->stop();
    EXPECT_EQ(f.proxy->pending_count(), 0u);
    link.answer(1, {"late"});
    EXPECT_TRUE(f.lines_seen.empty());
    EXPECT_TRUE(f.done.empty());
}

// An inner task (as a threat lookup's scan would be) gets the done
// callback, and stopping the lookup task stops it.
TEST(LookupTask, InnerTaskReportsStraightAndIsStoppedWithTheLookup)
{
    // Keeps the callback instead of calling it, so the test chooses when the inner task reports.
    struct inner_t : evaluation_t {
        done_t done;
        int stops = 0;
        void start(const done_t& d) override { done = d; }
        void stop() override { ++stops; }
    };
    task_fixture_t f;
    auto inner = std::make_shared<inner_t>();
    auto result = make_lookup_evaluation(f.proxy, "AD@x", [&](const melvid::lines_t&) {
        evaluation_result_t r;
        r.task = inner;
        return r;
    });
    result.task->start(f.on_done());
    f.factory->made[0]->ready();
    // An answer without lines is still an answer and reaches the continuation.
    f.factory->made[0]->answer(1, {});
    ASSERT_TRUE(inner->done);
    inner->done(nullptr, false);
    EXPECT_EQ(f.done, (std::vector<std::string>{"false"}));
    // The lookup task does not note that the inner task has reported, so `stop` is passed on even
    // now.
    result.task->stop();
    EXPECT_EQ(inner->stops, 1);
}

} // namespace
} // namespace qd::rules::conditions::detail
