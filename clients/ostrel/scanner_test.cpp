// The scanner and scan engine over an in-process agent, and the readers of
// a report tree.
#include "clients/ostrel/report_functions.h"
#include "clients/ostrel/scan_engine.h"
#include "clients/ostrel/test_fake_agent.h"

#include "framework/budget_lease.h"
#include "framework/error.h"
#include "framework/test_budget.h"
#include "framework/log.h"
#include "mime/message.h"

#include <gtest/gtest.h>

namespace qd::scan {
namespace {

using ostrel::testing::answer_t;
using ostrel::testing::clean_report;
using ostrel::testing::virus_report;

qz::Virus virus(int type, const std::string& name)
{
    qz::Virus v;
    v.set_type(static_cast<qz::VirusType>(type));
    v.set_name(name);
    return v;
}

TEST(ReportFunctions, DescribeReport)
{
    struct row_t {
        const char* name;
        std::function<qz::ScanReport()> make;
        const char* text;
    };
    const row_t rows[] = {
        {"archive with three viruses",
         [] {
             // One threat at each of three depths: the joke on top, the dialer in the item and the
             // adware in the item's item. The count must cover the whole tree.
             qz::ScanReport r = clean_report();
             r.mutable_archive()->set_type(qz::KE_ARCHIVE);
             r.mutable_archive()->set_name("a.zip");
             *r.add_virus() = virus(qz::KE_JOKE, "j");
             *r.add_item() = clean_report();
             *r.mutable_item(0)->add_virus() = virus(qz::KE_DIALER, "d");
             *r.mutable_item(0)->add_item() = virus_report(qz::KE_ADWARE, "a");
             return r;
         },
         "archive, virus count 3"},
        {"dialer outweighs joke",
         [] {
             // The heavier threat is nested and comes later in the walk: 400 for the dialer beats
             // 300 for the joke.
             qz::ScanReport r = virus_report(qz::KE_JOKE, "joke");
             *r.add_item() = virus_report(qz::KE_DIALER, "dialer");
             return r;
         },
         "dialer"},
        {"first of equals",
         [] {
             // Both weigh 1000, and an equal weight does not replace the one already found.
             qz::ScanReport r = virus_report(qz::KE_KNOWN_VIRUS, "first");
             *r.add_virus() = virus(qz::KE_KNOWN_VIRUS, "second");
             return r;
         },
         "first"},
        {"adware is 500",
         [] {
             // Adware has no case in `virus_weight`, so it gets the default 500 and beats the 10
             // of an unknown virus.
             qz::ScanReport r = virus_report(qz::KE_UNKNOWN_VIRUS, "unknown");
             *r.add_virus() = virus(qz::KE_ADWARE, "ad");
             return r;
         },
         "ad"},
        {"mail container is no archive",
         [] {
             // The `archive` field is set but its type is not `KE_ARCHIVE`, so the threat's name
             // is given instead of a count.
             qz::ScanReport r = virus_report(qz::KE_HACKTOOL, "tool");
             r.mutable_archive()->set_type(qz::KE_MAIL);
             r.mutable_archive()->set_name("m");
             return r;
         },
         "tool"},
        {"nested error",
         [] {
             // The top report has no error of its own, so the text has to come from the nested
             // one.
             qz::ScanReport r = clean_report();
             *r.add_item() = clean_report();
             r.mutable_item(0)->set_error(qz::KE_ARCH_CRC_ERROR);
             return r;
         },
         "Archive CRC error"},
        {"clean", [] { return clean_report(); }, "ok"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(describe_report(row.make()), row.text) << row.name;
}

TEST(ReportFunctions, TypesAndVirusesPreOrder)
{
    // The tree in walk order is k, a, d, k2: two threats on the top report, then one in each of
    // two items.
    qz::ScanReport r = virus_report(qz::KE_KNOWN_VIRUS, "k");
    *r.add_virus() = virus(qz::KE_ADWARE, "a");
    *r.add_item() = virus_report(qz::KE_DIALER, "d");
    *r.add_item() = virus_report(qz::KE_KNOWN_VIRUS, "k2");
    virus_type_flags_t flags{};
    collect_virus_types(r, flags);
    // Four threats of three types: the second known virus sets a flag that is already set.
    EXPECT_TRUE(flags[1] && flags[4] && flags[5]);
    EXPECT_FALSE(flags[0] || flags[2] || flags[3] || flags[6]);
    virus_type_flags_t wanted{};
    // Adware is left out of the wanted types, so "a" must be missing below while the others keep
    // their order.
    wanted[qz::KE_KNOWN_VIRUS] = wanted[qz::KE_DIALER] = true;
    qz::VirusList list;
    collect_viruses(list, r, wanted);
    std::string names;
    for (const auto& v : list.item())
        names += v.name() + " ";
    EXPECT_EQ(names, "k d k2 ");
    EXPECT_TRUE(has_viruses(r));
    EXPECT_FALSE(has_viruses(clean_report()));
}

// Records what a scan reports.
struct recorder_t final : scanner_t::callback_t {
    std::vector<std::string> events;
    std::function<void()> on_report;
    void on_scan_report(const scanner_t::scan_report_t& r) override
    {
        // A part is recorded by its id, followed by the summary if it has a report, as in "1.1
        // ok".
        events.push_back(r.entity->id() + (r.report ? " " + describe_report(*r.report) : ""));
        // The hook runs after the event is stored, so a hook that destroys the scanner still
        // leaves its event behind.
        if (on_report)
            on_report();
    }
    void on_finished(const boost::system::error_code& e) override
    {
        // Only the numeric value is kept; the error's category is not compared.
        events.push_back(e ? "finished " + std::to_string(e.value()) : "finished");
    }
};

// Collects the multipart container along with its parts; leaving out entities without a body is
// the scanner's work.
std::list<std::shared_ptr<mime::entity_t>> entities(const std::shared_ptr<mime::message_t>& message)
{
    std::list<std::shared_ptr<mime::entity_t>> out;
    message->for_each_entity(8, [&](const mime::message_t::entity_ptr& e) { out.push_back(e); });
    return out;
}

// Each part starts with a blank line, so it has no header fields, and the bodies are exactly
// "one", "two" and "three".
const std::string three_parts = "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\none\r\n--b\r\n\r\n"
                                "two\r\n--b\r\n\r\nthree\r\n--b--\r\n";

class ScannerTest : public ::testing::Test {
protected:
    // The order of the members matters: the agent is built on `io` and the engine on the agent,
    // and they are destroyed in reverse.
    boost::asio::io_service io;
    std::shared_ptr<ostrel::testing::fake_agent_t> agent = std::make_shared<ostrel::testing::fake_agent_t>(io);
    engine_t engine{agent};
    std::shared_ptr<mime::message_t> message = mime::parse(three_parts.data(), three_parts.size());
    recorder_t recorder;

    void run()
    {
        // Returns when no work is left, so a deadline timer that was not cancelled would hold the
        // test up until it expired. `restart` is needed before the `io_service` can run again.
        io.run();
        io.restart();
    }
};

TEST_F(ScannerTest, ThreeCleanPartsThenOneFinish)
{
    auto scanner = engine.create_scanner(ot::ScanOptions());
    ASSERT_TRUE(scanner->add(entities(message)));
    EXPECT_EQ(scanner->task_count(), 3u); // the container has no body of its own
    scanner->start(recorder);
    run();
    // One report for each part in message order, and a single finish once the count of running
    // jobs is back at 0.
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"1.1 ok", "1.2 ok", "1.3 ok", "finished"}));
    EXPECT_EQ(engine.state(), qz::EC_OK);
}

TEST_F(ScannerTest, FirstFailureEndsTheScanAndCancelsTheRest)
{
    agent->answer = [](const std::string& data, const ot::ScanOptions&) {
        answer_t a{clean_report(), {}, {}, false};
        // Only the first part gets an answer, an alarm. The silent jobs can end here only by being
        // cancelled, which is what the test wants to see.
        if (data == "one")
            a.alarm = qz::EC_IO_ERROR;
        else
            a.silent = true;
        return a;
    };
    auto scanner = engine.create_scanner(ot::ScanOptions());
    scanner->add(entities(message));
    scanner->start(recorder);
    run();
    // The alarm's code arrives as value 22, with no part reported before it and no second finish
    // from the cancelled jobs.
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"finished 22"}));
    // The two others were known to the agent: RESET, and none for the alarmed one.
    const std::string log = agent->log();
    // The expected tail is 16 characters long. Jobs are numbered in the order they start, so 2 and
    // 3 are the parts "two" and "three".
    EXPECT_EQ(log.substr(log.size() - 16), "RESET 2, RESET 3") << log;
    EXPECT_EQ(log.find("RESET 1"), std::string::npos) << log;
}

// Each part's answer (its report and cured bytes) is held in the message
// budget until the scan ends: an answer the budget cannot take fails the
// scan (not checked) and is never handed on.
TEST_F(ScannerTest, AnswersPastTheBudgetFailTheScan)
{
    using qd::test_budget::held;
    using qd::test_budget::limit;
    qd::test_budget::install(0);
    agent->answer = [](const std::string& data, const ot::ScanOptions&) {
        qz::ScanReport report = clean_report();
        // A set field gives the report a serialized size above zero, so even the report alone does
        // not fit a budget of 0.
        report.set_cured(true);
        // The cured bytes count on top of the report: for the first part "one cured" adds 9.
        return answer_t{report, data + " cured", {}, false};
    };
    // A budget of 1 MiB takes all three answers. With 0 the first answer is refused, and that
    // part's failure ends the scan before any report is handed on.
    const struct {
        std::uint64_t limit;
        std::vector<std::string> events;
    } cases[] = {
        {1u << 20, {"1.1 ok", "1.2 ok", "1.3 ok", "finished"}},
        {0, {"finished " + std::to_string(qz::EC_LIMIT_REACHED)}},
    };
    for (const auto& c : cases) {
        limit = c.limit;
        // A recorder for each case, so that the events of the first do not show up in the second.
        recorder_t events;
        auto scanner = engine.create_scanner(ot::ScanOptions());
        ASSERT_TRUE(scanner->add(entities(message)));
        scanner->start(events);
        run();
        EXPECT_EQ(events.events, c.events) << c.limit;
        // The leases belong to the tasks, so they are given back when the scanner goes; `held`
        // must then be 0 in both cases.
        scanner.reset();
        EXPECT_EQ(held, 0u) << c.limit;
    }
    // The budget is global to the process, so it is removed here to keep it from reaching later
    // tests.
    cf_budget_lease_t::install(nullptr);
}

TEST_F(ScannerTest, CallbackThatDestroysTheScanner)
{
    std::unique_ptr<scanner_t> scanner = engine.create_scanner(ot::ScanOptions());
    // Destroys the scanner from inside its own callback. `on_task_finished` then finds `alive`
    // expired and returns, and the two other jobs are cancelled with their tasks.
    recorder.on_report = [&] { scanner.reset(); };
    scanner->add(entities(message));
    scanner->start(recorder);
    run();
    // Neither the remaining parts nor a finish may follow the first report.
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"1.1 ok"}));
}

TEST_F(ScannerTest, StopAndEmptyLists)
{
    auto scanner = engine.create_scanner(ot::ScanOptions());
    scanner->stop(); // before start: nothing
    // Only the closing boundary is there, so the message is a container without parts and `add`
    // finds no body to scan.
    const std::string empty = "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b--\r\n";
    auto nothing = mime::parse(empty.data(), empty.size());
    EXPECT_FALSE(scanner->add(entities(nothing)));
    // Starting without tasks is allowed and silent: the recorder does not even get a finish.
    scanner->start(recorder);
    run();
    EXPECT_TRUE(recorder.events.empty());

    scanner->add(entities(message));
    scanner->start(recorder);
    // The stop comes before `io` runs, so the jobs are started but nothing has been answered yet.
    scanner->stop();
    run();
    EXPECT_TRUE(recorder.events.empty());
}

TEST_F(ScannerTest, HealthTestSetsTheState)
{
    int changes = 0;
    engine.state_changed.connect([&] { ++changes; });
    EXPECT_EQ(engine.state(), qz::EC_UNKNOWN_STATE);
    engine.async_check_state();
    engine.async_check_state(); // discards the first
    run();
    EXPECT_EQ(engine.state(), qz::EC_OK);
    // One change, from unknown to OK: the discarded test ends without an outcome and does not
    // touch the status.
    EXPECT_EQ(changes, 1);
    ASSERT_FALSE(agent->options.empty());
    // The time-out is the only option set: one byte of field tag and two for 1000, which is past
    // the 127 that fit one varint byte.
    EXPECT_EQ(agent->options.back().ByteSizeLong(), ot::ScanOptions().ByteSizeLong() + 3);
    EXPECT_EQ(agent->options.back().scan_timeout_ms(), 1000u);
    EXPECT_FALSE(agent->options.back().has_cure());
    // Its object: TAB "est" CR LF.
    // The first test never reached the agent.
    EXPECT_EQ(agent->log().substr(0, 16), "INIT 2, DATA 2 6") << agent->log();

    // Set before the next check, so that the new link made in place of the broken one fails as
    // well.
    agent->fail_links = qz::EC_NOT_INSTALLED;
    agent->break_links();
    engine.async_check_state();
    run();
    EXPECT_EQ(engine.state(), qz::EC_NOT_INSTALLED);
    // A repeated code would not fire the signal, so three changes also show that the broken link
    // gave a code other than `EC_NOT_INSTALLED`.
    EXPECT_EQ(changes, 3); // the broken link, then the failed new one
}

} // namespace
} // namespace qd::scan
