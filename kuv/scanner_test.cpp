// The URL scanner over parsed messages, with a real engine over a
// writer-made directory.
#include "kuv/proxy.h"
#include "kuv/scanner.h"
#include "kuv/testing/db_dirs.h"

#include "framework/error.h"
#include "framework/log.h"
#include "mime/message.h"

#include <gtest/gtest.h>

#include <chrono>

namespace qd::kuv {
namespace {

using namespace std::chrono_literals;

// Ends every line with CRLF, the last included, so an empty string in the list gives the blank
// line that closes a header block.
std::string crlf(const std::vector<std::string>& lines)
{
    std::string out;
    for (const auto& l : lines)
        out += l + "\r\n";
    return out;
}

// The scanner's "found url" lines logged since the last take.
std::vector<std::string> found_url_lines(::kuv::test::log_lines_t& log)
{
    std::vector<std::string> urls;
    for (const auto& line : log.take())
        if (line.find("found url") != std::string::npos)
            urls.push_back(line);
    return urls;
}

// Copies what the delegate hears, in the order of the calls, so a test can check it after the scan
// has ended. Of the entity only its id is kept.
struct recorder_t : scanner_t::delegate_t {
    struct entity_report_t {
        std::string id;
        Report body;
        std::map<std::string, Report> headers;
    };
    std::vector<entity_report_t> reports;
    std::vector<boost::system::error_code> completions;
    // Runs inside `on_entity_report`, after the report is stored, so a hook that cancels the scan
    // still leaves that report in `reports`. An empty function is skipped.
    std::function<void()> on_report_hook;

    void on_entity_report(const std::shared_ptr<mime::entity_t>& entity, const Report& body,
                          const std::map<std::string, Report>& headers) override
    {
        reports.push_back({entity->id(), body, headers});
        if (on_report_hook)
            on_report_hook();
    }
    void on_complete(const boost::system::error_code& error) override { completions.push_back(error); }
};

// Each test gets its own proxy over an event loop that runs only when the test runs it, so a test
// decides when answers can arrive. The proxy is declared after the loop, the config and the
// signals it is built from, so it is also destroyed before them. Its config lambda reads the
// member at each call, so a test can still change the config before it makes a scanner.
class KuvScanner : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Built once per process, at the first test's SetUp, and then shared: every build starts
        // the Python writer, and `make_dir` wipes the directory it is given.
        static const std::string dir = [] {
            // "adult.example" stands in two files, so one URL on that host yields two categories.
            // The "b\xc3\xbc" literal is split before "cher" because a hex escape takes every hex
            // digit that follows, and 'c' is one.
            const std::string d = ::kuv::test::make_dir("scanner_categories");
            ::kuv::test::write_into(d, "[" + ::kuv::test::strings_db("p.kuv", "porno", {"adult.example"}) + "," +
                                           ::kuv::test::strings_db("c.kuv", "chats",
                                                                   {"chat.example", "b\xc3\xbc"
                                                                                    "cher.example"}) +
                                           "," + ::kuv::test::strings_db("b.kuv", "black_list", {"adult.example"}) +
                                           "]");
            return d;
        }();
        config.set_kuv_dir(dir);
    }

    // Parses the text into the fixture's `message`, which stays there after the call; a second
    // call replaces it. The list holds the entities in the order the walk visits them.
    std::list<std::shared_ptr<mime::entity_t>> entities(const std::string& text)
    {
        message = mime::parse(text.data(), text.size());
        std::list<std::shared_ptr<mime::entity_t>> out;
        message->for_each_entity(8, [&](const mime::message_t::entity_ptr& e) { out.push_back(e); });
        return out;
    }

    // Runs the loop in slices of 2 ms until `on_complete` is heard or 20 s have passed. The loop
    // stops when it runs out of work, which can happen while the batch is still on the engine's
    // thread; without `restart` the next `run_for` would return at once.
    void run_until_complete(recorder_t& rec)
    {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (rec.completions.empty() && std::chrono::steady_clock::now() < deadline) {
            io.restart();
            io.run_for(2ms);
        }
        ASSERT_EQ(rec.completions.size(), 1u);
    }

    boost::asio::io_service io;
    qz::QuilDConfig config;
    boost::signals2::signal<void()> config_updated, shutdown;
    proxy_t proxy{
        proxy_t::context_t{io, [this]() -> const qz::QuilDConfig& { return config; }, config_updated, shutdown}};
    std::shared_ptr<mime::message_t> message;
};

// The root is entity "1" and its parts are "1.1" (HTML), "1.2" (PDF) and "1.3" (no Content-Type).
// The PDF part has URLs in its header and its body, both holding "in-p", so that a log line about
// either can be recognised.
const std::string mixed_message = crlf({
    "From: alice@example.com",
    "Subject: see http://chat.example/room and http://adult.example:8080",
    "Content-Type: multipart/mixed; boundary=\"b\"",
    "",
    "--b",
    "Content-Type: TEXT/HTML",
    "",
    "<a href=\"http://adult.example/x?y=1\">x</a> http://adult.example/x?y=1 http://clean.example",
    "--b",
    "Content-Type: application/pdf",
    "Content-Description: http://adult.example/in-part-header",
    "",
    "http://adult.example/in-pdf",
    "--b",
    "",
    "no type: http://chat.example?q",
    "--b--",
});

TEST_F(KuvScanner, ReportsPerEntityAndTextPart)
{
    ::kuv::test::log_lines_t log;
    scanner_t scanner(proxy, 8);
    ASSERT_TRUE(scanner.prepare(entities(mixed_message)));
    recorder_t rec;
    scanner.start(&rec);
    // `start` only hands the batch over: the delegate hears nothing until the loop runs.
    EXPECT_TRUE(rec.completions.empty());
    run_until_complete(rec);
    EXPECT_FALSE(rec.completions[0]);
    // Three of the four entities report; the PDF part "1.2" is not searched and has no entry.
    ASSERT_EQ(rec.reports.size(), 3u);
    std::map<std::string, recorder_t::entity_report_t> by_id;
    for (const auto& r : rec.reports)
        by_id[r.id] = r;
    ASSERT_EQ(by_id.count("1"), 1u);
    ASSERT_EQ(by_id.count("1.1"), 1u);
    ASSERT_EQ(by_id.count("1.3"), 1u);
    // The root: its Subject's text part, no body URLs.
    const auto& root = by_id["1"];
    EXPECT_FALSE(root.body.has_object());
    ASSERT_EQ(root.headers.size(), 1u);
    const auto& subject = root.headers.begin()->second;
    // The Subject is the second header field, and the key is the id of its text part.
    EXPECT_EQ(root.headers.begin()->first, "2.1");
    // Both Subject URLs merge into one report: chat.example gives the chats category and
    // adult.example the other two, its port 8080 notwithstanding.
    EXPECT_EQ(std::vector<int>(subject.categories().begin(), subject.categories().end()),
              (std::vector<int>{qz::UC_ADULT_CONTENT, qz::UC_CHATS, qz::UC_BLACK_LIST}));
    // The HTML part: the same URL twice, merged once each.
    const auto& html = by_id["1.1"];
    EXPECT_TRUE(html.headers.empty());
    EXPECT_EQ(std::vector<int>(html.body.categories().begin(), html.body.categories().end()),
              (std::vector<int>{qz::UC_ADULT_CONTENT, qz::UC_BLACK_LIST}));
    EXPECT_EQ(by_id["1.3"].body.categories_size(), 1);

    // Every occurrence is found, each distinct URL looked up once.
    int found = 0, answered = 0;
    // Both counts come from one pass because `take` empties the capture.
    for (const auto& line : log.take()) {
        found += line.find("KUV scanner: found url: '") != std::string::npos;
        answered += line.find("': categories : ") != std::string::npos;
        EXPECT_EQ(line.find("in-p"), std::string::npos) << line;
    }
    // Two in the Subject, three in the HTML part (the link target, the same URL as text, and
    // clean.example) and one in the untyped part.
    EXPECT_EQ(found, 6);
    // One less than the occurrences, as adult.example/x?y=1 appears twice in the HTML part.
    // clean.example is in no database but still gets an answer line.
    EXPECT_EQ(answered, 5);
}

TEST_F(KuvScanner, UrlTextsAreRebuiltFromTheirPieces)
{
    ::kuv::test::log_lines_t log;
    scanner_t scanner(proxy, 8);
    ASSERT_TRUE(scanner.prepare(entities(crlf({"Subject: x", "", "http://a.example:81 http://b.example/p?q=1"}))));
    // These lines are logged by `prepare`, so the test needs no `start`. The port and the query
    // must survive in the text.
    EXPECT_EQ(found_url_lines(log),
              (std::vector<std::string>{"Debug: KUV scanner: found url: 'http://a.example:81'",
                                        "Debug: KUV scanner: found url: 'http://b.example/p?q=1'"}));
}

// The URLs a reader's browser reaches, however the sender wrote them.
TEST_F(KuvScanner, HostsAsBrowsersResolveThem)
{
    ::kuv::test::log_lines_t log;
    scanner_t scanner(proxy, 8);
    ASSERT_TRUE(scanner.prepare(entities(crlf({
        "Subject: x",
        "Content-Type: multipart/mixed; boundary=\"b\"",
        "",
        "--b",
        "Content-Type: text/html",
        "",
        "<a href=\"&#104;ttp&#58;//B&Uuml;CHER.example/\">x</a>",
        "--b",
        "Content-Type: text/plain",
        "",
        "http://adult%2eexample../x",
        "--b--",
    }))));
    recorder_t rec;
    scanner.start(&rec);
    run_until_complete(rec);
    EXPECT_FALSE(rec.completions[0]);
    std::map<std::string, std::vector<int>> by_id;
    for (const auto& r : rec.reports)
        by_id[r.id].assign(r.body.categories().begin(), r.body.categories().end());
    // The character references spell "http:" and a capital U umlaut. The host is lowercased and
    // turned into its "xn--" form, yet still matches the database string, which was written as
    // UTF-8.
    EXPECT_EQ(by_id["1.1"], std::vector<int>{qz::UC_CHATS});
    // "%2e" is decoded to a dot and the two trailing dots are dropped, which leaves adult.example.
    EXPECT_EQ(by_id["1.2"], (std::vector<int>{qz::UC_ADULT_CONTENT, qz::UC_BLACK_LIST}));
    EXPECT_EQ(found_url_lines(log),
              (std::vector<std::string>{"Debug: KUV scanner: found url: 'http://xn--bcher-kva.example'",
                                        "Debug: KUV scanner: found url: 'http://adult.example/x'"}));
}

TEST_F(KuvScanner, NothingToLookUp)
{
    scanner_t scanner(proxy, 8);
    // False means that no URL was found, so there is no batch and the test does not call `start`.
    EXPECT_FALSE(scanner.prepare(entities(crlf({"Subject: none", "", "no links here"}))));
    EXPECT_TRUE(proxy.get_engine()); // made by the first scanner nevertheless
}

TEST_F(KuvScanner, FirstErrorEndsTheScan)
{
    // Cleared before the scanner is made, because its constructor may create the engine.
    config.clear_kuv_dir();
    scanner_t scanner(proxy, 8);
    ASSERT_TRUE(scanner.prepare(entities(mixed_message)));
    recorder_t rec;
    scanner.start(&rec);
    run_until_complete(rec);
    EXPECT_EQ(rec.completions[0], qz::make_error_code(qz::EC_NOT_INSTALLED));
    EXPECT_TRUE(rec.reports.empty());
    // Later answers are dropped; a cancel calls nothing.
    io.restart();
    // Keeps the loop running past the error, so that a second completion or a late report would
    // show up in the counts.
    io.run_for(20ms);
    scanner.cancel();
    EXPECT_EQ(rec.completions.size(), 1u);
}

TEST_F(KuvScanner, CancelBeforeAnyAnswerIsSilent)
{
    scanner_t scanner(proxy, 8);
    ASSERT_TRUE(scanner.prepare(entities(mixed_message)));
    recorder_t rec;
    scanner.start(&rec);
    // The loop has not run since `start`, so no answer can have been delivered yet. The 100 ms
    // below give the batch time to come back and be dropped.
    scanner.cancel();
    io.restart();
    io.run_for(100ms);
    EXPECT_TRUE(rec.reports.empty());
    EXPECT_TRUE(rec.completions.empty());
}

TEST_F(KuvScanner, DelegateCancellingInsideAReportStopsTheScan)
{
    // Held by pointer so that the hook can destroy the scanner from within its own callback. The
    // scan must therefore survive losing its owner while it is delivering a report.
    auto scanner = std::make_unique<scanner_t>(proxy, 8);
    ASSERT_TRUE(scanner->prepare(entities(mixed_message)));
    recorder_t rec;
    rec.on_report_hook = [&] {
        scanner->cancel();
        scanner.reset();
    };
    scanner->start(&rec);
    // Waits for a report rather than a completion, since after the cancel no completion may come.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (rec.reports.empty() && std::chrono::steady_clock::now() < deadline) {
        io.restart();
        io.run_for(2ms);
    }
    io.restart();
    io.run_for(50ms);
    // The message has three entities with URLs, so a single report shows that the other two were
    // held back.
    EXPECT_EQ(rec.reports.size(), 1u);
    EXPECT_TRUE(rec.completions.empty());
}

TEST_F(KuvScanner, ManyCopiesOfOneUrlAreOneLookup)
{
    std::string body;
    for (int i = 0; i < 5000; ++i)
        body += "http://adult.example/p ";
    ::kuv::test::log_lines_t log;
    scanner_t scanner(proxy, 8);
    // 5000 copies are far below `max_urls_read` and make one distinct text, so neither bound is
    // met.
    ASSERT_TRUE(scanner.prepare(entities(crlf({"Subject: many", "", body}))));
    cf_log_t::level_ = cf_log_t::Info;
    recorder_t rec;
    scanner.start(&rec);
    run_until_complete(rec);
    // The level is static, so it is put back for the code that runs after this.
    cf_log_t::level_ = cf_log_t::Debug;
    ASSERT_EQ(rec.reports.size(), 1u);
    EXPECT_EQ(rec.reports[0].body.categories_size(), 2);
}

// Distinct URL texts, each `copies` times, over one body and the Subject.
std::string distinct_urls_message(std::size_t count, int copies)
{
    std::string body;
    // Copies of one URL stand next to each other, so the last distinct URL of the body is
    // h(count-1). With count 2 and copies 2 the body reads h0 h0 h1 h1; with the Subject that
    // makes 3 distinct URLs and 5 read.
    for (std::size_t i = 0; i < count; ++i)
        for (int c = 0; c < copies; ++c)
            body += "http://h" + std::to_string(i) + ".example/p ";
    return crlf({"Subject: http://adult.example/", "", body});
}

// Up to the bound a message is looked up as one batch; one distinct URL
// past it and nothing is looked up: one Warning, "KUV: Scan limit reached".
TEST_F(KuvScanner, DistinctUrlsUpToTheBound)
{
    // With the Subject's URL the cases come to 9999 + 1 = 10000 distinct; the same 10000 with 3 *
    // 9999 + 1 = 29998 read; 10001 distinct; and 100001 read with only 2 distinct. Each bound is
    // thus crossed by exactly one while the other is kept.
    const struct {
        const char* name;
        std::size_t body_urls; // the Subject adds one
        int copies;
        bool past;
    } cases[] = {
        {"at the bound", max_distinct_urls - 1, 1, false},
        {"at the bound, every URL three times", max_distinct_urls - 1, 3, false},
        {"one past the bound", max_distinct_urls, 1, true},
        {"one URL read past the bound of URLs read", 1, int(max_urls_read), true},
    };
    for (const auto& c : cases) {
        ::kuv::test::log_lines_t log;
        // At Info the Debug line for each URL is left out, so the log holds just the Warning, or
        // nothing for a message within the bounds.
        cf_log_t::level_ = cf_log_t::Info;
        scanner_t scanner(proxy, 8);
        const std::string text = distinct_urls_message(c.body_urls, c.copies);
        if (c.past) {
            // The bound is enforced in `prepare`, so a message past it never gets to `start`.
            try {
                scanner.prepare(entities(text));
                ADD_FAILURE() << c.name << ": no error";
            } catch (const boost::system::system_error& e) {
                EXPECT_EQ(e.code(), qz::make_error_code(qz::EC_SCAN_LIMIT_REACHED)) << c.name;
                EXPECT_EQ(std::string(e.what()), "KUV: Scan limit reached") << c.name;
            }
            // Among the cases past a bound, the one with single copies crosses the distinct bound
            // and the other the bound of URLs read.
            const std::string bound = c.copies == 1 ? "10000 distinct URLs" : "100000 URLs";
            EXPECT_EQ(log.take(), std::vector<std::string>{"Warning: KUV scanner: more than " + bound +
                                                           " in one message, the message is not checked"})
                << c.name;
            continue;
        }
        ASSERT_TRUE(scanner.prepare(entities(text))) << c.name;
        recorder_t rec;
        scanner.start(&rec);
        run_until_complete(rec);
        EXPECT_FALSE(rec.completions[0]) << c.name;
        ASSERT_EQ(rec.reports.size(), 1u) << c.name;
        // The h<i>.example hosts are in no database: an entity whose URLs have no category is
        // still reported.
        EXPECT_EQ(rec.reports[0].body.categories_size(), 0) << c.name;
        // The last distinct URL merged is the report's object.
        EXPECT_EQ(rec.reports[0].body.object(), "http://h" + std::to_string(c.body_urls - 1) + ".example/p") << c.name;
        ASSERT_EQ(rec.reports[0].headers.size(), 1u) << c.name;
        EXPECT_EQ(rec.reports[0].headers.begin()->second.categories_size(), 2) << c.name;
        EXPECT_TRUE(log.take().empty()) << c.name;
    }
}

// Entities come in the order their last distinct URLs were first found,
// as the lookups answer them.
TEST_F(KuvScanner, EntitiesInTheOrderOfTheirLastUrl)
{
    scanner_t scanner(proxy, 8);
    ASSERT_TRUE(scanner.prepare(entities(crlf({
        "Subject: x",
        "Content-Type: multipart/mixed; boundary=\"b\"",
        "",
        "--b",
        "Content-Type: text/plain",
        "",
        "http://chat.example/ http://late.example/",
        "--b",
        "Content-Type: text/plain",
        "",
        "http://adult.example/",
        "--b",
        "Content-Type: text/plain",
        "",
        "http://chat.example/",
        "--b--",
    }))));
    recorder_t rec;
    scanner.start(&rec);
    run_until_complete(rec);
    std::vector<std::string> ids;
    for (const auto& r : rec.reports)
        ids.push_back(r.id);
    // The distinct URLs in order of discovery are chat, late, adult. Part 1.3 holds only chat,
    // already found in 1.1, so it is complete after the first answer; 1.1 must wait for late and
    // 1.2 for adult.
    EXPECT_EQ(ids, (std::vector<std::string>{"1.3", "1.1", "1.2"}));
}

// A scanner dropped, or the engine shut down, while its batch is on the
// engine's thread: the answer reaches nobody.
TEST_F(KuvScanner, DroppedWhileTheBatchIsOut)
{
    ::kuv::test::log_lines_t log;
    cf_log_t::level_ = cf_log_t::Info;
    for (const bool shut_down : {false, true}) {
        // Declared before the scanner so that it outlives it, as `start` was given its address.
        recorder_t rec;
        auto scanner = std::make_unique<scanner_t>(proxy, 8);
        ASSERT_TRUE(scanner->prepare(entities(distinct_urls_message(2000, 1))));
        scanner->start(&rec);
        if (shut_down)
            shutdown();
        else
            scanner.reset();
        // The loop must run for the batch's answer to come back at all; otherwise the empty
        // recorder would prove nothing.
        io.restart();
        io.run_for(300ms);
        // After a shutdown the scanner still exists here. It is dropped now and the loop run once
        // more, to show that its destruction does not reach the delegate either.
        scanner.reset();
        io.restart();
        io.run_for(10ms);
        EXPECT_TRUE(rec.reports.empty()) << shut_down;
        EXPECT_TRUE(rec.completions.empty()) << shut_down;
    }
}

TEST(KuvFlags, GatherAndList)
{
    Report report;
    report.add_categories(qz::UC_BLACK_LIST);
    // Added twice and after a higher category: the flags drop the repeat, and listing them by
    // index puts the categories in ascending order.
    report.add_categories(qz::UC_ADULT_CONTENT);
    report.add_categories(qz::UC_ADULT_CONTENT);
    // Must start zeroed, since `categories_to_flags` sets flags but clears none.
    bool flags[21] = {};
    categories_to_flags(report, flags);
    qz::UrlCategoryList list;
    flags_to_categories(&list, flags);
    EXPECT_EQ(std::vector<int>(list.item().begin(), list.item().end()),
              (std::vector<int>{qz::UC_ADULT_CONTENT, qz::UC_BLACK_LIST}));
}

} // namespace
} // namespace qd::kuv
