// Threat-category conditions over an in-process scanning agent, the
// keyword matchers from their tables, and a threat rule through the
// processing.
#include "rules/conditions/category_keywords.h"
#include "rules/engine.h"
#include "rules/test_host.h"
#include "rules/test_messages.h"
#include "rules/conditions/threat_conditions.h"
#include "rules/conditions/url_category_conditions.h"

#include "framework/error.h"
#include "framework/exception_text.h"

#include <gtest/gtest.h>

namespace qd::rules {
namespace {

using namespace conditions;
using ostrel::testing::answer_t;
using ostrel::testing::clean_report;
using ostrel::testing::virus_report;

// Checks the keyword tables, the search for scan errors, the threat evaluation and a whole threat
// rule, with an in-process agent answering the scans. In the fixture, `attachment_report` scripts
// the agent, `evaluate` runs one condition to its end, and the tests then read the matches, the
// cache and the agent's requests. The cache and the matches last through a test, so a test that
// evaluates twice resets whichever must not carry over. The last test goes through the engine's
// processor instead of calling the evaluation directly.
std::string values(const google::protobuf::RepeatedField<int>& field)
{
    std::string out;
    for (int v : field)
        out += (out.empty() ? "" : ",") + std::to_string(v);
    return out;
}

TEST(CategoryKeywords, ThreatAndUrlTables)
{
    struct row_t {
        bool url;
        const char* text;
        const char* values;
    };
    // Keywords are found inside longer words and in either case, and repeats are kept. A keyword
    // within another counts too: `unknown_virus` gives 1 as well as 3, because it contains
    // `known_virus`. A space or hyphen inside a keyword, or a missing plural such as `weapon`,
    // breaks the match.
    const row_t rows[] = {
        {false, "adware", "4"},
        {false, "AdWaRe", "4"},
        {false, "adwaredialer", "4,5"},
        {false, "adware, dialer joke", "4,5,6"},
        {false, "myadwarefile", "4"},
        {false, "unknown_virus", "1,3"},
        {false, "UnknownVirus", "1,3"},
        {false, "known_virus knownvirus", "1,1"},
        {false, "virus_modification", "2"},
        {false, "riskware hacktool", "7,8"},
        {false, "Known virus", ""},
        {false, "Joke program", "6"},
        {false, "", ""},
        {false, "adw-are", ""},
        {true, "gambling drugs", "6,7"},
        {true, "free_email freeemail FREEEMAIL", "11,11,11"},
        {true, "black_list", "20"},
        {true, "blacklist", ""},
        {true, "weapon chat drug", ""},
        {true, "weapons chats", "5,9"},
        {true, "social_networks ownersnotice", "12,13"},
        {true, "infection_source not_recommended adult_content", "1,2,3"},
        {true, "violence terrorism obscene_language", "4,10,8"},
    };
    for (const auto& row : rows) {
        google::protobuf::RepeatedField<int> out;
        const int n = row.url ? match_url_category_name(row.text, &out) : match_threat_category_name(row.text, &out);
        EXPECT_EQ(values(out), row.values) << row.text;
        // The return value counts what was appended, repeats included: the three spellings of
        // `free_email` return 3.
        EXPECT_EQ(n, out.size()) << row.text;
    }
}

TEST(CategoryKeywords, ConditionsFromAnswerLines)
{
    melvid::lines_t lines;
    lines.push_back("unknown_virus");
    lines.push_back("ADWARE");
    const auto c = make_threat_category_condition(lines, true);
    EXPECT_TRUE(c.has_negative());
    EXPECT_TRUE(c.negative());
    EXPECT_EQ(values(c.threat_category_in_list().item()), "1,3,4");
    // The first two lines hold threat keywords, which the URL table does not know, so only
    // `gambling` adds a value.
    lines.push_back("gambling");
    EXPECT_EQ(values(make_url_category_condition(lines, false).url_category_in_list().item()), "6");
}

TEST(ThreatConditions, FirstScanErrorSkipsCannotBeCured)
{
    auto with_error = [](int e) {
        qz::ScanReport r = clean_report();
        r.set_error(static_cast<qz::ScanError>(e));
        return r;
    };
    // An ignored error at the root must not end the search, since the item below it has one that
    // counts.
    qz::ScanReport a = with_error(qz::KE_CAN_NOT_BE_CURED);
    *a.add_item() = with_error(qz::KE_READ_ERROR);
    EXPECT_EQ(find_scan_error(a), qz::KE_READ_ERROR);
    // Here both errors count, and the parent's comes before its item's.
    qz::ScanReport b = with_error(qz::KE_SCAN_TIMEOUT);
    *b.add_item() = with_error(qz::KE_READ_ERROR);
    EXPECT_EQ(find_scan_error(b), qz::KE_SCAN_TIMEOUT);
    // The password error lies two levels down in the first item, the read error one level down in
    // the second. Only a walk that finishes the first item before the second meets the password
    // error first; one going level by level would give `KE_READ_ERROR`.
    qz::ScanReport c = clean_report();
    *c.add_item() = clean_report();
    *c.mutable_item(0)->add_item() = with_error(qz::KE_PASSWORD_PROTECTED);
    *c.add_item() = with_error(qz::KE_READ_ERROR);
    EXPECT_EQ(find_scan_error(c), qz::KE_PASSWORD_PROTECTED);
    EXPECT_EQ(find_scan_error(with_error(qz::KE_CAN_NOT_BE_CURED)), 0);
}

// Parts of the multipart fixture with a body: 1.1, 1.2.1, 1.2.2, 1.3 (the
// attachment, bytes "MZ\x90\0").
class ThreatConditionTest : public ::testing::Test {
protected:
    testing::test_host_t host;
    std::shared_ptr<mime::message_t> message = testing::parse(testing::multipart_message());
    // Tasks keep references to the cache and the match set, so these are members, which outlast
    // every evaluation in a test.
    ke_cache_t cache;
    match_set_t matches;
    ot::ScanOptions options;

    // `calls` is -1 for an answer given at once, 0 when the callback never ran and 1 after a
    // proper asynchronous end; a higher number would show a callback called twice.
    struct outcome_t {
        int calls = 0;
        std::exception_ptr error;
        bool value = false;
    };

    static qz::RuleCondition condition(const std::string& text)
    {
        qz::RuleCondition c;
        // Throwing keeps a mistyped condition from passing as an empty one, whose false result
        // some tests would accept.
        if (!google::protobuf::TextFormat::ParseFromString(text, &c))
            throw std::invalid_argument(text);
        return c;
    }

    // The attachment carries `report`; every other part is clean.
    void attachment_report(const qz::ScanReport& report, boost::optional<std::string> cured = {})
    {
        // Captured by value, because the agent calls this after `attachment_report` has returned.
        host.agent->answer = [report, cured](const std::string& data, const ot::ScanOptions&) {
            answer_t a{clean_report(), {}, {}, false};
            // The agent sees bytes and no entity id, so the attachment is known by its leading
            // "MZ".
            if (data.rfind("MZ", 0) == 0) {
                a.report = report;
                a.cured = cured;
            }
            return a;
        };
    }

    // Evaluates; runs an asynchronous task to its end.
    outcome_t evaluate(const qz::RuleCondition& c, bool block_unchecked = false)
    {
        outcome_t out;
        // `result` owns the task and has to stay alive until the loop below has run.
        auto result =
            evaluate_threat_category_in_list(c, host.scan_engine(), *message, cache, matches, options, block_unchecked);
        if (result.value) {
            out.calls = -1; // synchronous
            out.value = *result.value;
            return out;
        }
        EXPECT_TRUE(result.task);
        result.task->start([&](const std::exception_ptr& e, bool v) {
            ++out.calls;
            out.error = e;
            out.value = v;
        });
        host.io_service.run();
        // A loop that ran out of work stays stopped, and the next `run` in the same test would
        // return at once without this.
        host.io_service.restart();
        return out;
    }

    // Lists the matched ids, each followed by a space, with "+" after those that carry a threat:
    // "1.3+ " is a positive match, "1.1 " an empty one.
    std::string match_ids() const
    {
        std::string out;
        for (const auto& [id, m] : matches.by_id())
            out += id + (m.threat ? "+" : "") + " ";
        return out;
    }
};

TEST_F(ThreatConditionTest, ScansEachPartOnceAndAnswersTheSecondConditionFromTheCache)
{
    attachment_report(virus_report(qz::KE_ADWARE, "Ad.X"));
    auto out = evaluate(condition("threat_category_in_list { item: KE_ADWARE item: KE_DIALER }"));
    EXPECT_EQ(out.calls, 1);
    EXPECT_FALSE(out.error);
    EXPECT_TRUE(out.value);
    EXPECT_EQ(match_ids(), "1.3+ ");
    const auto& threat = *matches.find("1.3")->threat;
    EXPECT_TRUE(threat.types[qz::KE_ADWARE]);
    // The condition lists both types, but the match holds just those the report also has.
    EXPECT_FALSE(threat.types[qz::KE_DIALER]);
    EXPECT_EQ(threat.report.object(), "report.exe"); // named as the MIME model names it
    EXPECT_FALSE(threat.modified_content);
    // Taken after the first evaluation, so that any request made by the second one shows as a
    // difference.
    const std::size_t sent = host.agent->requests.size();
    EXPECT_EQ(std::count_if(host.agent->requests.begin(), host.agent->requests.end(),
                            [](const std::string& r) { return r.rfind("SCAN", 0) == 0; }),
              4);
    ASSERT_TRUE(cache.find("1.3"));
    EXPECT_EQ(cache.find("1.3")->report.object(), "object"); // as Ostrel sent it

    // Only the matches are cleared; the cache stays, and that is what the second evaluation is to
    // answer from.
    matches.clear();
    auto second = evaluate(condition("threat_category_in_list { item: KE_DIALER }"));
    EXPECT_EQ(second.calls, -1);
    EXPECT_FALSE(second.value);
    EXPECT_EQ(host.agent->requests.size(), sent);
    EXPECT_EQ(match_ids(), "");

    google::protobuf::RepeatedPtrField<qz::RuleVariable> variables;
    add_report(cache, &variables);
    // Clean reports are cached too, so all four parts give a variable, not just the infected one.
    EXPECT_EQ(variables.size(), 4);
}

TEST_F(ThreatConditionTest, NegativeRecordsEmptyMatchesForCleanParts)
{
    attachment_report(virus_report(qz::KE_KNOWN_VIRUS, "EICAR"));
    auto out = evaluate(condition("negative: true threat_category_in_list { item: KE_KNOWN_VIRUS }"));
    EXPECT_TRUE(out.value); // raw result, before negative
    // The attachment has the listed threat and is left out; the three clean parts are recorded
    // without threat data, hence no "+".
    EXPECT_EQ(match_ids(), "1.1 1.2.1 1.2.2 ");
}

TEST_F(ThreatConditionTest, NothingToScan)
{
    // The multipart closes without having any part, so no entity has a body to scan.
    message =
        testing::parse(testing::crlf({"Subject: empty", "Content-Type: multipart/mixed; boundary=b", "", "--b--"}));
    auto out = evaluate(condition("negative: true threat_category_in_list { item: KE_KNOWN_VIRUS }"));
    EXPECT_EQ(out.calls, -1);
    EXPECT_FALSE(out.value);
    // Even a negative condition leaves no match here, because parts without a body are passed over
    // before matches are considered.
    EXPECT_TRUE(matches.empty());
    EXPECT_TRUE(host.agent->requests.empty());
}

TEST_F(ThreatConditionTest, ScanErrorsCountOnlyWithBlockUnchecked)
{
    qz::ScanReport report = virus_report(qz::KE_KNOWN_VIRUS, "EICAR");
    report.set_error(qz::KE_CAN_NOT_BE_CURED);
    attachment_report(report);
    // Blocking is on, yet the virus still counts: this one error does not stop an evaluation.
    auto cannot_cure = evaluate(condition("threat_category_in_list { item: KE_KNOWN_VIRUS }"), true);
    EXPECT_FALSE(cannot_cure.error);
    EXPECT_TRUE(cannot_cure.value);

    // Without a fresh cache the next evaluation would answer from the reports just stored, and the
    // changed report would never be asked for.
    cache = ke_cache_t();
    *report.add_item() = clean_report();
    // Set on a nested item while the root keeps its ignored error, so the search has to go below
    // the root to block.
    report.mutable_item(0)->set_error(qz::KE_PASSWORD_PROTECTED);
    attachment_report(report);
    testing::log_capture_t log;
    auto blocked = evaluate(condition("threat_category_in_list { item: KE_KNOWN_VIRUS }"), true);
    EXPECT_EQ(blocked.calls, 1);
    ASSERT_TRUE(blocked.error);
    // The scan error is turned into the service's own code: a password-protected item counts as an
    // unpacking error.
    EXPECT_EQ(exception_ptr_to_code(blocked.error), qz::EC_UNPACKING_ERROR);
    EXPECT_FALSE(blocked.value);
    EXPECT_TRUE(log.contains("Info: scanning error: Password protected"));

    // The parts reported before the blocking error may already be cached; clearing makes this run
    // scan all of them again.
    cache = ke_cache_t();
    auto ignored = evaluate(condition("threat_category_in_list { item: KE_KNOWN_VIRUS }"), false);
    EXPECT_FALSE(ignored.error);
    EXPECT_TRUE(ignored.value);
}

TEST_F(ThreatConditionTest, AlarmEndsTheEvaluationWithOstrelsError)
{
    // An alarm is a failure of the scan as a whole and not an error inside a report, so it ends
    // the evaluation even with `block_unchecked` left off.
    host.agent->answer = [](const std::string& data, const ot::ScanOptions&) {
        answer_t a{clean_report(), {}, {}, false};
        if (data.rfind("MZ", 0) == 0)
            a.alarm = qz::EC_SCAN_LIMIT_REACHED;
        return a;
    };
    auto out = evaluate(condition("threat_category_in_list { item: KE_KNOWN_VIRUS }"));
    EXPECT_EQ(out.calls, 1);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(exception_ptr_to_code(out.error), qz::EC_SCAN_LIMIT_REACHED);
    // The context given in `on_finished` becomes the prefix of the error's text.
    EXPECT_EQ(describe_exception(out.error).rfind("Ostrel: ", 0), 0u) << describe_exception(out.error);
    EXPECT_FALSE(out.value);
    // The failure is also kept as the engine's state, beyond the evaluation that met it.
    EXPECT_EQ(host.scan_engine().state(), qz::EC_SCAN_LIMIT_REACHED);
}

TEST_F(ThreatConditionTest, CuredContentTravelsInMatchAndCache)
{
    qz::ScanReport report = virus_report(qz::KE_KNOWN_VIRUS, "EICAR");
    report.set_cured(true);
    attachment_report(report, std::string("cured bytes"));
    options.set_cure(true);
    auto out = evaluate(condition("threat_category_in_list { item: KE_KNOWN_VIRUS }"));
    EXPECT_TRUE(out.value);
    ASSERT_TRUE(matches.find("1.3"));
    EXPECT_EQ(matches.find("1.3")->threat->modified_content.value_or("-"), "cured bytes");
    EXPECT_EQ(cache.find("1.3")->modified_content, "cured bytes");
    ASSERT_FALSE(host.agent->options.empty());
    // Shows that the caller's scan options reach the agent along with the data.
    EXPECT_TRUE(host.agent->options.back().cure());

    // From the cache the cured content comes back too.
    matches.clear();
    // The parts are cached by now, so this match is built from the stored record, whose non-empty
    // content is turned back into an optional.
    evaluate(condition("threat_category_in_list { item: KE_KNOWN_VIRUS }"));
    EXPECT_EQ(matches.find("1.3")->threat->modified_content.value_or("-"), "cured bytes");
}

TEST_F(ThreatConditionTest, AnswerLinesWithoutKeywordsNeverHold)
{
    attachment_report(virus_report(qz::KE_KNOWN_VIRUS, "EICAR"));
    melvid::lines_t lines;
    lines.push_back("nothing here");
    auto result =
        evaluate_threat_category_answer(lines, false, host.scan_engine(), *message, cache, matches, options, false);
    // An empty list of types does not cut the work short: the uncached parts are still sent for
    // scanning, hence a task and not a ready value.
    ASSERT_TRUE(result.task);
    // Starts as true, so that the false below can only have come from the callback.
    bool value = true;
    result.task->start([&](const std::exception_ptr&, bool v) { value = v; });
    host.io_service.run();
    EXPECT_FALSE(value);
    EXPECT_TRUE(matches.empty());
}

TEST_F(ThreatConditionTest, StoppedEvaluationCallsNothing)
{
    attachment_report(virus_report(qz::KE_KNOWN_VIRUS, "EICAR"));
    auto result = evaluate_threat_category_in_list(condition("threat_category_in_list { item: KE_KNOWN_VIRUS }"),
                                                   host.scan_engine(), *message, cache, matches, options, false);
    int calls = 0;
    result.task->start([&](const std::exception_ptr&, bool) { ++calls; });
    // Stopped after the start but before the loop runs, so the scan is under way with none of its
    // results delivered.
    result.task->stop();
    host.io_service.run();
    EXPECT_EQ(calls, 0);
}

TEST(ThreatRules, EicarRejectedThroughTheProcessing)
{
    testing::test_host_t host;
    host.agent->answer = [](const std::string& data, const ot::ScanOptions&) {
        answer_t a{clean_report(), {}, {}, false};
        if (data.rfind("MZ", 0) == 0)
            a.report = virus_report(qz::KE_KNOWN_VIRUS, "EICAR-Test-File");
        return a;
    };
    engine_t engine(host);
    auto processor = engine.create_processor(frontend_kind_t::milter);
    processing_task_data_t task;
    // The first rule holds and the second does not, since the attachment's threat is of another
    // type; the last has no condition and would apply if nothing before it did.
    task.rule_set.emplace(testing::parse_rules(R"(
        rule { condition { threat_category_in_list { item: KE_KNOWN_VIRUS } } action { reject { description: "Virus" } } }
        rule { condition { threat_category_in_list { item: KE_ADWARE } } action { reject {} } }
        rule { action { pass {} } })"));
    task.message = testing::multipart_message();
    int calls = 0;
    qd::MimeScanReport report;
    testing::log_capture_t log;
    processor(&task, [&](qd::rules::processing_result_t& processed) {
        const std::exception_ptr& e = processed.error;
        const qd::MimeScanReport& r = processed.report;
        ++calls;
        EXPECT_FALSE(e);
        report = r;
    });
    host.io_service.run();
    EXPECT_EQ(calls, 1);
    // Three rules go in and one is left: the first one held, so its action stays and its condition
    // is gone.
    ASSERT_EQ(task.rule_set->rule_size(), 1);
    EXPECT_EQ(testing::text_of(task.rule_set->rule(0)), "action { reject { description: \"Virus\" } }");
    EXPECT_EQ(task.rule_set->variable_size(), 4); // the four scan reports
    EXPECT_NE(testing::text_of(report).find("EICAR-Test-File"), std::string::npos) << testing::text_of(report);
    EXPECT_TRUE(log.contains("threat found: EICAR-Test-File"));
    // The rejected message leaves exactly one incident with the host.
    ASSERT_EQ(host.incidents.size(), 1u);
}

} // namespace
} // namespace qd::rules
