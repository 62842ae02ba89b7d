// The asynchronous engine, the engine front and the proxy on a real
// io_service with writer-made directories.
#include "kuv/engine.h"
#include "kuv/proxy.h"
#include "kuv/testing/db_dirs.h"

#include "framework/error.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace qd::kuv {
namespace {

using namespace std::chrono_literals;

// Runs the loop until `done` or a deadline.
template <typename Pred>
void run_until(boost::asio::io_service& io, Pred done)
{
    // A steady clock keeps the limit at 20 seconds even if the system time is changed during the
    // test.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        // An io_service that has run out of work stays stopped, and run_for would then return at
        // once without waiting for the worker's next post.
        io.restart();
        io.run_for(5ms);
    }
    // A fatal assertion leaves only this helper. After a timeout the calling test goes on with its
    // next line, so results are checked again there.
    ASSERT_TRUE(done());
}

std::string categories_dir()
{
    // Built on the first call and shared by the tests that follow, which must therefore not change
    // the directory.
    static const std::string dir = [] {
        // One host is put in two files, so a lookup of it has to combine the bits 4 and 8192. The
        // piracy file ties its string to the extra record through the label "p", which is how the
        // legal URL is found.
        const std::string d = ::kuv::test::make_dir("engine_categories");
        ::kuv::test::write_into(d, "[" + ::kuv::test::strings_db("p.kuv", "porno", {"adult.example"}) + "," +
                                       ::kuv::test::strings_db("b.kuv", "black_list", {"adult.example"}) + "," +
                                       R"({"file": "piracy.kuv", "name": "piracy", "sections": {
                         "1": {"strings": [{"text": "pirate.example", "label": "p"}]},
                         "8": {"extra": [{"record": "p", "json": {"legalURL": "http://legal.example/"}}]}}}])");
        return d;
    }();
    return dir;
}

TEST(KuvAsyncEngine, ReloadThenLookupInOrder)
{
    boost::asio::io_service io;
    auto engine = ::kuv::async::engine_t::create(io);
    // Signals and the second lookup write to one list, so their relative order can be checked as
    // well as their content.
    std::vector<std::string> events;
    engine->state_changed_.connect([&](const std::shared_ptr<::kuv::async::engine_t>& e) {
        events.push_back("state " + std::to_string(e->state()) + " files " + std::to_string(e->files().size()));
    });
    // Before any reload: a result without categories.
    std::shared_ptr<::kuv::check_result_t> first;
    engine->async_check_url(
        ::kuv::url_t::create("http://adult.example/"),
        [&](const trq::async::result_t& r) {
            first = boost::any_cast<std::shared_ptr<::kuv::check_result_t>>(r.value());
        },
        ~0u);
    // Queued between two lookups of the same URL: the first must be answered without the databases
    // and the second with them, although neither waits for the other here.
    engine->async_reload_bases(categories_dir());
    std::shared_ptr<::kuv::check_result_t> second;
    engine->async_check_url(
        ::kuv::url_t::create("http://adult.example/"),
        [&](const trq::async::result_t& r) {
            events.push_back("lookup");
            second = boost::any_cast<std::shared_ptr<::kuv::check_result_t>>(r.value());
        },
        ~0u);
    // Waiting for the second answer is enough, because the first was queued earlier and must have
    // arrived by then.
    run_until(io, [&] { return second != nullptr; });
    ASSERT_TRUE(first);
    // Before any directory is loaded the answer is a result object with no bits, not an error and
    // not a null pointer.
    EXPECT_EQ(first->categories(), 0u);
    EXPECT_EQ(second->categories(), 4u | 8192u);
    // One reload signals twice, first with no files and then with all three, and both signals come
    // ahead of the lookup queued behind it.
    EXPECT_EQ(events, (std::vector<std::string>{"state 0 files 0", "state 1 files 3", "lookup"}));
    EXPECT_EQ(engine->directory(), categories_dir());
    const std::string info = engine->info("");
    // The text has 14 lines for each file, so three files give 42 line ends.
    EXPECT_EQ(std::count(info.begin(), info.end(), '\n'), 3 * 14);

    // Stop with one lookup pending: shutdown inside stop, then nothing.
    int shutdowns = 0;
    engine->async_check_url(
        ::kuv::url_t::create("http://x.example/"),
        [&](const trq::async::result_t& r) {
            EXPECT_EQ(r.error(), trq::async::make_error_code(trq::async::shutdown_error));
            ++shutdowns;
        },
        ~0u);
    // The loop is not run between this call and the check below, so the pending completion has to
    // be called from within stop itself.
    engine->stop();
    EXPECT_EQ(shutdowns, 1);
    EXPECT_EQ(engine->state(), 2);
    EXPECT_TRUE(engine->files().empty());
    // A stopped engine takes no more work: the returned result is empty and the completion is
    // dropped without a call.
    EXPECT_TRUE(
        engine
            ->async_check_url(
                ::kuv::url_t::create("http://x.example/"), [&](const trq::async::result_t&) { ADD_FAILURE(); }, ~0u)
            .empty());
    const auto count = events.size();
    // Stopping again must not signal, so the event count stays as it was.
    engine->stop();
    EXPECT_EQ(events.size(), count);
}

// A worker exception is logged and thrown again on the owner's thread
// with the mapped code.
TEST(KuvAsyncEngine, WorkerExceptionEndsTheOwnerLoop)
{
    // Each row pairs an exception with the code it must be mapped to; running out of memory has a
    // code of its own.
    struct case_t {
        std::function<void()> body;
        qz::ErrorCode code;
    } cases[] = {
        {[] { throw std::runtime_error("boom"); }, qz::EC_UNEXPECTED_ERROR},
        {[] { throw std::bad_alloc(); }, qz::EC_NO_MEMORY},
    };
    for (const auto& c : cases) {
        ::kuv::test::log_lines_t log;
        boost::asio::io_service io;
        // An exception that left the thread function would end the process, so reaching join
        // already shows that guarded_body caught it.
        std::thread worker([&] { ::kuv::async::engine_t::guarded_body(io, c.body); });
        worker.join();
        const auto lines = log.take();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("Error: AsyncKUVEngine: ", 0), 0u) << lines[0];
        try {
            // The error was handed over through the io_service, so it surfaces here, on the thread
            // that runs the loop.
            io.run();
            ADD_FAILURE() << "nothing thrown";
        } catch (const boost::system::system_error& e) {
            EXPECT_EQ(e.code(), qz::make_error_code(c.code));
        }
    }
}

TEST(KuvEngineFront, StatesAndSignal)
{
    boost::asio::io_service io;
    auto front = std::make_shared<engine_t>(io);
    int emitted = 0;
    front->state_changed_.connect([&] { ++emitted; });
    EXPECT_EQ(front->state(), qz::EC_UNKNOWN_STATE);
    // An empty path moves the state from 13 to 10 and signals. The repeat below finds 10 already
    // set and stays silent.
    front->set_bases_dir("");
    EXPECT_EQ(front->state(), qz::EC_NOT_INSTALLED);
    EXPECT_EQ(emitted, 1);
    front->set_bases_dir("");
    EXPECT_EQ(emitted, 1);
    // A regular file and a missing path give the same code, so these two calls add only one
    // signal, for the step from 10 to 102.
    front->set_bases_dir(categories_dir() + "/p.kuv");
    EXPECT_EQ(front->state(), qz::EC_BAD_CONFIG);
    front->set_bases_dir(::kuv::test::temp_dir() + "/missing");
    EXPECT_EQ(front->state(), qz::EC_BAD_CONFIG);
    EXPECT_EQ(emitted, 2);

    // An unusable state answers on a later turn, with the state's error.
    bool called = false;
    auto result = front->check_url("http://adult.example/", [&](const boost::system::error_code& e, const Report& r) {
        called = true;
        EXPECT_EQ(e, qz::make_error_code(qz::EC_BAD_CONFIG));
        EXPECT_EQ(e.message(), "Invalid configuration");
        EXPECT_FALSE(r.has_object());
    });
    // The answer is only posted so far. It needs a turn of the loop, even though the failure is
    // already certain when check_url returns.
    EXPECT_FALSE(called);
    EXPECT_EQ(result.state(), 0);
    run_until(io, [&] { return called; });
    EXPECT_EQ(result.message(), "KUV");
    // A lookup refused because of the state must leave that state alone.
    EXPECT_EQ(front->state(), qz::EC_BAD_CONFIG);
    // Cancelled without notification before that turn: never called.
    auto cancelled = front->check_url("http://adult.example/",
                                      [&](const boost::system::error_code&, const Report&) { ADD_FAILURE(); });
    cancelled.cancel(false);
    // The earlier run may have left the loop stopped, and poll would then skip the cancelled
    // handler and prove nothing.
    io.restart();
    io.poll();

    // A symbolic link to a directory is a directory.
    const std::string link = ::kuv::test::temp_dir() + "/engine_link";
    // A link left by an earlier run would make the creation below throw.
    std::filesystem::remove(link);
    std::filesystem::create_directory_symlink(categories_dir(), link);
    front->set_bases_dir(link);
    EXPECT_EQ(front->state(), qz::EC_UNKNOWN_STATE);
    EXPECT_EQ(emitted, 3);
    // The directory is handed to the engine again, but the state stays 13, so no signal follows.
    front->set_bases_dir(link);
    EXPECT_EQ(emitted, 3);

    Report adult, pirate, clean;
    int answers = 0;
    // Builds a callback that stores into the given report. It keeps a reference, so the three
    // reports must live until the loop has delivered all answers.
    auto keep = [&](Report& target) {
        return [&](const boost::system::error_code& e, const Report& r) {
            EXPECT_FALSE(e);
            target = r;
            ++answers;
        };
    };
    front->check_url("http://adult.example/", keep(adult));
    front->check_url("http://pirate.example/x", keep(pirate));
    front->check_url("http://clean.example/", keep(clean));
    run_until(io, [&] { return answers == 3; });
    EXPECT_EQ(adult.object(), "http://adult.example/");
    EXPECT_EQ(adult.main_category(), qz::UC_ADULT_CONTENT);
    ASSERT_EQ(adult.categories_size(), 2);
    EXPECT_EQ(adult.categories(0), qz::UC_ADULT_CONTENT);
    EXPECT_EQ(adult.categories(1), qz::UC_BLACK_LIST);
    // The piracy bit 4096 is reported under the owner's notice category, together with the URL
    // from the extra record.
    EXPECT_EQ(pirate.main_category(), qz::UC_OWNERS_NOTICE);
    EXPECT_EQ(pirate.piracy_legal_url(), "http://legal.example/");
    // A URL without a hit still names itself in its report, which tells it apart from the empty
    // report that comes with an error.
    EXPECT_TRUE(clean.has_object());
    EXPECT_FALSE(clean.has_main_category());
    EXPECT_EQ(clean.categories_size(), 0);

    // Shutdown with a lookup pending: nobody is called back.
    front->check_url("http://adult.example/", [&](const boost::system::error_code&, const Report&) { ADD_FAILURE(); });
    front->shutdown();
    // Running the loop after shutdown gives any leftover handler the chance to call back, which
    // would fail the test.
    io.restart();
    io.poll();
    EXPECT_FALSE(front->async_engine());
}

TEST(KuvEngineFront, ReportOfCategoryBits)
{
    // An expected main of 0 means the field is absent. Bit 16384 has no report category, so alone
    // it gives an empty report, and beside 4096 it leaves only the owner's notice.
    struct case_t {
        uint32_t bits;
        int main;
        std::vector<int> categories;
    } cases[] = {
        {0, 0, {}},
        {16384, 0, {}},
        {4 | 8192, qz::UC_ADULT_CONTENT, {qz::UC_ADULT_CONTENT, qz::UC_BLACK_LIST}},
        {4096 | 16384, qz::UC_OWNERS_NOTICE, {qz::UC_OWNERS_NOTICE}},
        {1 | 2048, qz::UC_INFECTION_SOURCE, {qz::UC_INFECTION_SOURCE, qz::UC_SOCIAL_NETWORKS}},
    };
    for (const auto& c : cases) {
        ::kuv::check_result_t result(c.bits, "");
        Report report;
        // make_report is static, so the mapping is tested without a loop, a worker or databases.
        engine_t::make_report(report, "u", result);
        EXPECT_EQ(report.has_main_category() ? report.main_category() : 0, c.main) << c.bits;
        EXPECT_EQ(std::vector<int>(report.categories().begin(), report.categories().end()), c.categories) << c.bits;
        EXPECT_FALSE(report.has_piracy_legal_url());
    }
}

// The proxy refers to the members above it, so they must be declared first: they are then built
// before it and destroyed after it. Its getter captures this, so a fixture must stay where it was
// built.
struct proxy_fixture_t {
    boost::asio::io_service io;
    qz::QuilDConfig config;
    boost::signals2::signal<void()> config_updated, shutdown;
    proxy_t proxy{
        proxy_t::context_t{io, [this]() -> const qz::QuilDConfig& { return config; }, config_updated, shutdown}};
};

TEST(KuvProxy, LazyEngineAndForwardedStates)
{
    ::kuv::test::log_lines_t log;
    proxy_fixture_t f;
    std::vector<int> seen;
    // Records the state at the moment of each signal, so a signal sent before the state was
    // updated would show up as a wrong entry.
    f.proxy.state_changed.connect([&] { seen.push_back(f.proxy.state()); });
    EXPECT_EQ(f.proxy.state(), qz::EC_UNKNOWN_STATE);
    f.config_updated(); // nothing connected yet
    EXPECT_TRUE(seen.empty());

    // Created without kuv_dir: not installed, and the supervisor hears it.
    auto engine = f.proxy.get_engine();
    EXPECT_EQ(f.proxy.state(), qz::EC_NOT_INSTALLED);
    EXPECT_EQ(seen, (std::vector<int>{qz::EC_NOT_INSTALLED}));
    // The engine is made once, and later calls hand out the same one.
    EXPECT_EQ(f.proxy.get_engine(), engine);

    f.config.set_kuv_dir(categories_dir());
    // Changing the configuration does nothing by itself; the proxy reads it again when this signal
    // comes.
    f.config_updated();
    EXPECT_EQ(seen.back(), qz::EC_UNKNOWN_STATE);
    f.config.set_kuv_dir(categories_dir() + "/p.kuv");
    f.config_updated();
    EXPECT_EQ(seen.back(), qz::EC_BAD_CONFIG);
    f.config.clear_kuv_dir();
    f.config_updated();
    // The second update finds the directory still unset, so it adds no entry to the list below.
    f.config_updated();
    EXPECT_EQ(seen,
              (std::vector<int>{qz::EC_NOT_INSTALLED, qz::EC_UNKNOWN_STATE, qz::EC_BAD_CONFIG, qz::EC_NOT_INSTALLED}));

    // The worker logs while it loads the first directory: the log is read
    // once that load has ended.
    run_until(f.io, [&] { return engine->async_engine()->files().size() == 3; });
    // Drops the lines logged by the load, so that the checks below see only what check_state
    // writes.
    log.take();
    // At this level the debug line must be suppressed; the same call is then repeated with debug
    // output on.
    cf_log_t::level_ = cf_log_t::Notice;
    f.proxy.check_state();
    EXPECT_TRUE(log.take().empty());
    cf_log_t::level_ = cf_log_t::Debug;
    f.proxy.check_state();
    EXPECT_EQ(log.take(), (std::vector<std::string>{"Debug: KUV: start checking state"}));

    f.shutdown();
    EXPECT_FALSE(engine->async_engine());
    f.config.set_kuv_dir(categories_dir());
    // A valid directory would have turned the state to 13, so the unchanged 10 shows that the
    // update was not passed on.
    f.config_updated(); // no longer reaches the stopped engine
    EXPECT_EQ(f.proxy.state(), qz::EC_NOT_INSTALLED);
}

TEST(KuvProxy, FirstBadDirectoryIsAnnounced)
{
    proxy_fixture_t f;
    f.config.set_kuv_dir(::kuv::test::temp_dir() + "/missing");
    int emitted = 0;
    // Connected before the engine exists, because the bad directory is already announced while
    // get_engine creates it.
    f.proxy.state_changed.connect([&] { ++emitted; });
    f.proxy.get_engine();
    EXPECT_EQ(f.proxy.state(), qz::EC_BAD_CONFIG);
    EXPECT_EQ(emitted, 1);
    // The proxy's destructor stops the engine the shutdown never reached.
}

} // namespace
} // namespace qd::kuv
