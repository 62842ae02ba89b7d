// The Ostrel link, client and proxy against an agent end over a real local
// socket: frame orders, serials, RESET rules, downloads, failures.
#include "clients/ostrel/client_ipc.h"
#include "clients/ostrel/proxy.h"
#include "clients/ostrel/test_fake_agent.h"
#include "clients/ostrel/test_peer.h"
#include "clients/sibling_log.h"
#include "clients/sibling_request.h"

#include "framework/budget_lease.h"
#include "framework/error.h"
#include "framework/process.h"
#include "framework/test_budget.h"
#include "framework/test_log_lines.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <unistd.h>

namespace qd::ostrel {
namespace {

using testing::peer_t;

// One job's owner: the object to upload, what came back.
struct owner_t final : job_delegate_t {
    std::string object;
    ot::ScanOptions options;
    std::vector<std::string> events;
    std::function<void(const boost::system::error_code&)> on_finished;

    const ot::ScanOptions& scan_options() override { return options; }
    void get_data(std::vector<char>& data) override { data.assign(object.begin(), object.end()); }
    void set_report(const qz::ScanReport& report) override { events.push_back("report " + report.object()); }
    void set_data(const std::vector<char>& data) override
    {
        events.push_back("data " + std::string(data.begin(), data.end()));
    }
    void finished(const boost::system::error_code& error) override
    {
        events.push_back(error ? "failed " + std::to_string(error.value()) : "done");
        if (on_finished)
            on_finished(error);
    }
    bool ended() const { return !events.empty() && (events.back() == "done" || events.back().rfind("failed", 0) == 0); }
};

// A link's user that only counts how the link started.
struct quiet_t : ipc_t::delegate_t {
    int errors = 0;
    int readies = 0;
    void on_ready() override { ++readies; }
    void on_ipc_error(const boost::system::error_code&) override { ++errors; }
    void on_sent() override {}
    void on_scan_response(std::uint32_t, const qz::ScanReport&) override {}
    void on_data_response(std::uint32_t, std::uint64_t) override {}
    void on_data_chunk(std::uint32_t, const char*, std::size_t) override {}
    void on_alarm(std::uint32_t, const boost::system::error_code&) override {}
};

class OstrelClientTest : public ::testing::Test {
protected:
    boost::asio::io_service io;
    peer_t peer{io};
    int asks = 0;
    std::vector<ostrel::path_handler_t> unanswered; // when `hold_path`
    bool hold_path = false;
    int refusals = 0; // path requests the tie refuses before it takes one
    std::shared_ptr<client_ipc_factory_t> factory =
        std::make_shared<client_ipc_factory_t>(io, [this](path_handler_t handler) {
            ++asks;
            if (refusals > 0) {
                --refusals;
                throw boost::system::system_error(qz::make_error_code(qz::EC_INVALID_STATE), "KoraD tie");
            }
            if (hold_path) {
                unanswered.push_back(std::move(handler));
                return;
            }
            boost::asio::post(io, [this, handler] { handler({}, peer.path()); });
        });
    std::shared_ptr<proxy_t> proxy = std::make_shared<proxy_t>(factory, 65536);

    // Connects and checks the greeting.
    void expect_hello()
    {
        ASSERT_TRUE(peer.accept());
        auto hello = peer.read();
        ASSERT_TRUE(hello);
        EXPECT_EQ(hello->tag(), ot::ClientMessage::HELLO);
        EXPECT_EQ(hello->origin(), qz::APP_QUILD);
        EXPECT_EQ(hello->origin_pid(), static_cast<std::uint32_t>(::getpid()));
        EXPECT_FALSE(hello->has_job_id());
    }

    std::vector<std::string> read_texts(std::size_t n)
    {
        std::vector<std::string> out;
        while (out.size() < n) {
            auto t = peer.read_text();
            if (!t)
                break;
            out.push_back(*t);
        }
        return out;
    }

    bool pump_until(const owner_t& owner)
    {
        return peer.pump_until([&] { return owner.ended(); });
    }

    // Starts `job`, whose object the agent answers as cured: the client
    // asks for the cured data.
    void start_cured(job_t& job, owner_t& owner)
    {
        job.start(owner);
        expect_hello();
        read_texts(3);
        peer.send(testing::scan_response(1, cured_report()));
        EXPECT_EQ(peer.read_text(), "GET 1");
    }

    // A clean report of an object the agent cured.
    static qz::ScanReport cured_report()
    {
        qz::ScanReport cured = testing::clean_report();
        cured.set_cured(true);
        return cured;
    }
};

using texts = std::vector<std::string>;

TEST_F(OstrelClientTest, InterleavedChunksThenScanAndCuredDownloadInPieces)
{
    owner_t a, b;
    a.object = std::string(2 * 65536 + 100, 'a');
    b.object = std::string(2 * 65536 + 50, 'b');
    a.options.set_cure(true);
    job_t job_a(proxy), job_b(proxy);
    job_a.start(a);
    job_b.start(b);
    expect_hello();
    EXPECT_EQ(read_texts(10), (texts{"INIT 1", "INIT 2", "DATA 1 65536", "DATA 2 65536", "DATA 1 65536", "DATA 2 65536",
                                     "DATA 1 100", "SCAN 1", "DATA 2 50", "SCAN 2"}));
    EXPECT_EQ(asks, 1);

    peer.send(testing::scan_response(2, testing::clean_report("b")));
    EXPECT_EQ(peer.read_text(), "RESET 2");
    ASSERT_TRUE(pump_until(b));
    EXPECT_EQ(b.events, (texts{"report b", "done"}));
    EXPECT_EQ(proxy->status(), qz::EC_OK);

    qz::ScanReport cured = testing::virus_report(qz::KE_KNOWN_VIRUS, "EICAR");
    cured.set_cured(true);
    peer.send(testing::scan_response(1, cured));
    EXPECT_EQ(peer.read_text(), "GET 1");
    peer.send(testing::data_response(1, 10));
    peer.send(testing::data_chunk(1, "cure"));
    peer.send(testing::data_chunk(1, ""));
    EXPECT_TRUE(peer.quiet());
    EXPECT_EQ(a.events, (texts{"report object"}));
    peer.send(testing::data_chunk(1, "d-data"));
    EXPECT_EQ(peer.read_text(), "RESET 1");
    ASSERT_TRUE(pump_until(a));
    EXPECT_EQ(a.events, (texts{"report object", "data cured-data", "done"}));
}

TEST_F(OstrelClientTest, SerialsGrowOnOneLinkAndEmptyObjectsSendOneEmptyChunk)
{
    owner_t first, second;
    auto job = std::make_unique<job_t>(proxy);
    job->start(first);
    expect_hello();
    EXPECT_EQ(read_texts(3), (texts{"INIT 1", "DATA 1 0", "SCAN 1"}));
    peer.send(testing::scan_response(1, testing::clean_report()));
    EXPECT_EQ(peer.read_text(), "RESET 1");
    ASSERT_TRUE(pump_until(first));

    second.object = std::string(65537, 'x');
    job->start(second); // the same slot runs a new job
    EXPECT_EQ(read_texts(4), (texts{"INIT 2", "DATA 2 65536", "DATA 2 1", "SCAN 2"}));
    EXPECT_EQ(peer.accepted(), 1);
    EXPECT_EQ(asks, 1);
    // Cancelling a job the agent knows closes it there.
    job->cancel();
    EXPECT_EQ(peer.read_text(), "RESET 2");
    EXPECT_EQ(second.events, texts{});
    // A late reply for it is logged and dropped.
    peer.send(testing::scan_response(2, testing::clean_report()));
    EXPECT_TRUE(peer.quiet());
    EXPECT_EQ(second.events, texts{});
}

TEST_F(OstrelClientTest, AlarmFailsItsJobOnlyWithoutReset)
{
    owner_t a, b;
    job_t job_a(proxy), job_b(proxy);
    job_a.start(a);
    job_b.start(b);
    expect_hello();
    read_texts(6);
    peer.send(testing::alarm(1, qz::EC_SCAN_LIMIT_REACHED));
    ASSERT_TRUE(pump_until(a));
    EXPECT_EQ(a.events, (texts{"failed 45"}));
    EXPECT_EQ(proxy->status(), qz::EC_SCAN_LIMIT_REACHED);
    // An alarm for a job that is gone changes nothing.
    peer.send(testing::alarm(1, qz::EC_IO_ERROR));
    peer.send(testing::scan_response(2, testing::clean_report()));
    EXPECT_EQ(peer.read_text(), "RESET 2"); // and no RESET 1 before it
    ASSERT_TRUE(pump_until(b));
    EXPECT_EQ(b.events, (texts{"report object", "done"}));
    EXPECT_EQ(proxy->status(), qz::EC_OK);
}

// An ALARM that reports success is still an ALARM: the part counts as
// unscanned, never as clean.
TEST_F(OstrelClientTest, AlarmWithCodeZeroStillFailsItsJob)
{
    owner_t a;
    job_t job(proxy);
    job.start(a);
    expect_hello();
    read_texts(3);
    peer.send(testing::alarm(1, qz::EC_OK));
    ASSERT_TRUE(pump_until(a));
    EXPECT_EQ(a.events, (texts{"failed 12"}));
    EXPECT_EQ(proxy->status(), qz::EC_PROTOCOL_VIOLATION);
}

// An agent that takes the job and never answers: the job ends at its scan
// time-out and the margin over it, the agent is told to drop it, and a
// late answer is ignored.
TEST_F(OstrelClientTest, UnansweredJobFailsAtItsScanTimeOut)
{
    cf_log_testing::lines_t log;
    owner_t a, b;
    a.options.set_scan_timeout_ms(150);
    job_t job(proxy), other(proxy);
    job.start(a);
    expect_hello();
    EXPECT_EQ(read_texts(3), (texts{"INIT 1", "DATA 1 0", "SCAN 1"}));
    ASSERT_TRUE(peer.pump_until([&] { return a.ended(); }, std::chrono::seconds(10)));
    EXPECT_EQ(a.events, (texts{"failed " + std::to_string(ETIMEDOUT)}));
    EXPECT_EQ(peer.read_text(), "RESET 1");
    EXPECT_EQ(log.count("Warning: Ostrel client: job 1 unanswered after 2150 ms"), 1);
    peer.send(testing::scan_response(1, testing::clean_report()));
    other.start(b);
    EXPECT_EQ(read_texts(3), (texts{"INIT 2", "DATA 2 0", "SCAN 2"}));
    peer.send(testing::scan_response(2, testing::clean_report()));
    ASSERT_TRUE(pump_until(b));
    EXPECT_EQ(b.events, (texts{"report object", "done"}));
    EXPECT_EQ(a.events.size(), 1u);
}

// An agent that streams answers for jobs nobody asked for: each is
// dropped, and the log gets a bounded number of lines for all of them,
// not one each; the real job is answered all the same.
TEST_F(OstrelClientTest, StrayAnswersLogABoundedNumberOfLines)
{
    cf_log_testing::lines_t log;
    owner_t a;
    job_t job(proxy);
    job.start(a);
    expect_hello();
    EXPECT_EQ(read_texts(3), (texts{"INIT 1", "DATA 1 0", "SCAN 1"}));
    for (std::uint32_t i = 0; i < 2000; ++i)
        peer.send(i % 2 ? testing::scan_response(1000 + i, testing::clean_report())
                        : testing::alarm(1000 + i, qz::EC_OK));
    peer.send(testing::scan_response(1, testing::clean_report()));
    ASSERT_TRUE(pump_until(a));
    EXPECT_EQ(a.events, (texts{"report object", "done"}));
    EXPECT_GE(log.count("job not found: "), 1);
    EXPECT_LE(log.count("Error: "), static_cast<int>(clients::sibling_log_lines));
}

// A withdrawn job (its message's processing was cancelled) is dropped at
// once: the agent is told, its deadline goes with it, and what the agent
// still sends for it is dropped without a line.
TEST_F(OstrelClientTest, WithdrawnJobEndsSilently)
{
    cf_log_testing::lines_t log;
    owner_t a;
    a.object = std::string(200000, 'x');
    a.options.set_scan_timeout_ms(1);
    job_t job(proxy);
    job.start(a);
    expect_hello();
    EXPECT_EQ(read_texts(2), (texts{"INIT 1", "DATA 1 65536"}));
    job.cancel();
    peer.pump_until([] { return false; }, std::chrono::milliseconds(100));
    auto rest = read_texts(1);
    while (!rest.empty() && rest.back() != "RESET 1")
        rest = read_texts(1);
    ASSERT_EQ(rest, (texts{"RESET 1"}));
    peer.send(testing::scan_response(1, testing::clean_report()));
    peer.send(testing::alarm(1, qz::EC_SCAN_LIMIT_REACHED));
    // Past the deadline it had (1 ms and the margin).
    peer.pump_until([] { return false; }, clients::deadline_over_limit(1) + std::chrono::milliseconds(300));
    EXPECT_TRUE(a.events.empty());
    EXPECT_EQ(log.count("Error: "), 0);
    EXPECT_EQ(log.count("Warning: "), 0);
}

// A path that does not fit a local socket address fails the jobs like a
// refused connect; the daemon goes on.
TEST_F(OstrelClientTest, SocketPathTooLongFailsTheJobs)
{
    auto long_factory = std::make_shared<client_ipc_factory_t>(io, [this](path_handler_t handler) {
        boost::asio::post(io, [handler] { handler({}, "/" + std::string(200, 'p') + "/ostrel.sock"); });
    });
    auto long_proxy = std::make_shared<proxy_t>(long_factory, 65536);
    owner_t a;
    job_t job(long_proxy);
    job.start(a);
    ASSERT_TRUE(pump_until(a));
    ASSERT_EQ(a.events.size(), 1u);
    EXPECT_EQ(a.events[0].rfind("failed", 0), 0u) << a.events[0];
    EXPECT_NE(long_proxy->status(), qz::EC_OK);
}

// A socket nobody listens on: every job makes a link whose connect fails,
// and the log gets one burst of Warning lines for all of them.
TEST_F(OstrelClientTest, RefusedConnectsLogABoundedNumberOfLines)
{
    cf_log_testing::lines_t log;
    const std::string absent = peer.path() + ".absent";
    auto absent_factory = std::make_shared<client_ipc_factory_t>(io, [this, absent](path_handler_t handler) {
        boost::asio::post(io, [handler, absent] { handler({}, absent); });
    });
    auto absent_proxy = std::make_shared<proxy_t>(absent_factory, 65536);
    const int jobs = 3 * static_cast<int>(clients::sibling_log_lines);
    for (int i = 0; i < jobs; ++i) {
        owner_t a;
        job_t job(absent_proxy);
        job.start(a);
        ASSERT_TRUE(pump_until(a));
        EXPECT_EQ(a.events, (texts{"failed " + std::to_string(ENOENT)}));
    }
    // The burst log is the link's own, shared with earlier refusals of the
    // process: at most one window's lines, far fewer than the refusals.
    const int lines = log.count("Warning: Sibling link: cannot connect to " + absent + ": ");
    EXPECT_GE(lines, 1);
    EXPECT_LE(lines, static_cast<int>(clients::sibling_log_lines));
}

TEST_F(OstrelClientTest, DeadLinkFailsItsJobsAndTheNextJobMakesANewLink)
{
    owner_t a, b, c;
    job_t job_a(proxy), job_b(proxy), job_c(proxy);
    job_a.start(a);
    job_b.start(b);
    expect_hello();
    read_texts(6);
    peer.close();
    ASSERT_TRUE(peer.pump_until([&] { return a.ended() && b.ended(); }));
    EXPECT_EQ(a.events.size(), 1u);
    EXPECT_EQ(b.events.size(), 1u);
    EXPECT_NE(a.events[0], "done");
    EXPECT_NE(proxy->status(), qz::EC_OK);

    job_c.start(c);
    expect_hello();
    EXPECT_EQ(read_texts(3), (texts{"INIT 1", "DATA 1 0", "SCAN 1"}));
    EXPECT_EQ(asks, 2);
    peer.send(testing::scan_response(1, testing::clean_report()));
    ASSERT_TRUE(pump_until(c));
    EXPECT_EQ(c.events, (texts{"report object", "done"}));
}

TEST_F(OstrelClientTest, NoPathFailsTheJobsWithKoradsCode)
{
    hold_path = true;
    owner_t a, b;
    job_t job_a(proxy);
    job_a.start(a);
    // Three links waiting at once share one request.
    auto l2 = factory->create_ipc();
    auto l3 = factory->create_ipc();
    auto d = std::make_shared<quiet_t>();
    l2->start(d);
    l3->start(d);
    ASSERT_EQ(asks, 1);
    ASSERT_EQ(unanswered.size(), 1u);
    auto handler = unanswered[0];
    handler(qz::make_error_code(qz::EC_NOT_INSTALLED), "");
    ASSERT_TRUE(pump_until(a));
    EXPECT_EQ(a.events, (texts{"failed 10"}));
    EXPECT_EQ(d->errors, 2);
    EXPECT_EQ(proxy->status(), qz::EC_NOT_INSTALLED);
    // A link after the answer asks again.
    job_a.start(b);
    EXPECT_EQ(asks, 2);
}

// A path request the tie refuses (no KoraD link) fails the jobs from the
// event loop with its code, never inside the job's start; the next job asks
// again.
TEST_F(OstrelClientTest, RefusedPathRequestFailsTheJobsAndTheNextAsksAgain)
{
    cf_log_testing::lines_t log;
    refusals = 1;
    owner_t a, b;
    job_t job_a(proxy), job_b(proxy);
    job_a.start(a);
    EXPECT_TRUE(a.events.empty());
    ASSERT_TRUE(pump_until(a));
    EXPECT_EQ(a.events, (texts{"failed " + std::to_string(qz::EC_INVALID_STATE)}));
    EXPECT_EQ(log.count("Error: Ostrel client: cannot ask for the socket path: KoraD tie"), 1);
    job_b.start(b);
    EXPECT_EQ(asks, 2);
    expect_hello();
    EXPECT_EQ(read_texts(3), (texts{"INIT 1", "DATA 1 0", "SCAN 1"}));
    peer.send(testing::scan_response(1, testing::clean_report()));
    ASSERT_TRUE(pump_until(b));
    EXPECT_EQ(b.events, (texts{"report object", "done"}));
}

// The tie takes one path request at a time: a link that waits after every
// earlier waiter left joins the request already out instead of asking again.
TEST_F(OstrelClientTest, LinkAfterTheWaitersLeftSharesTheRequestOut)
{
    hold_path = true;
    auto gone = factory->create_ipc();
    auto d = std::make_shared<quiet_t>();
    gone->start(d);
    gone->stop();
    auto link = factory->create_ipc();
    link->start(d);
    ASSERT_EQ(asks, 1);
    ASSERT_EQ(unanswered.size(), 1u);
    unanswered[0]({}, peer.path());
    ASSERT_TRUE(peer.pump_until([&] { return d->readies == 1; }));
    EXPECT_EQ(d->errors, 0);
    EXPECT_TRUE(peer.accept());
    // The next link after the answer asks again.
    factory->create_ipc()->start(d);
    EXPECT_EQ(asks, 2);
}

TEST_F(OstrelClientTest, CuredSizeBeyondTheLimitFailsTheJobNotTheProcess)
{
    owner_t a;
    job_t job(proxy);
    start_cured(job, a);
    // 4 GiB + 3 would have been cut to 3 bytes by a 32-bit reading.
    peer.send(testing::data_response(1, (std::uint64_t(1) << 32) + 3));
    EXPECT_EQ(peer.read_text(), "RESET 1");
    ASSERT_TRUE(pump_until(a));
    EXPECT_EQ(a.events, (texts{"report object", "failed 8"}));
    peer.send(testing::data_chunk(1, "abc")); // the job is gone
    EXPECT_TRUE(peer.quiet());
}

// Cured bytes are held in the message budget while they arrive: a cured
// object the budget cannot take fails its job (the agent is told), one it
// can is leased until it is handed over; the link serves on.
TEST_F(OstrelClientTest, CuredDownloadsAreLeasedFromTheBudget)
{
    // A budget of 1,000 bytes for the answers' leases.
    qd::test_budget::install(1000);
    struct case_t {
        std::uint32_t serial;
        std::size_t cured;
        texts events;
    };
    const case_t cases[] = {
        {1, 2000, texts{"report object", "failed " + std::to_string(qz::EC_LIMIT_REACHED)}},
        {2, 600, texts{"report object", "data " + std::string(600, 'c'), "done"}},
    };
    bool linked = false;
    for (const auto& c : cases) {
        owner_t a;
        a.object = std::string(1000, 'o');
        a.options.set_cure(true);
        job_t job(proxy);
        job.start(a);
        if (!std::exchange(linked, true))
            expect_hello();
        read_texts(3);
        const qz::ScanReport cured = cured_report();
        peer.send(testing::scan_response(c.serial, cured));
        EXPECT_EQ(peer.read_text(), "GET " + std::to_string(c.serial));
        peer.send(testing::data_response(c.serial, c.cured));
        if (c.cured <= qd::test_budget::limit) {
            ASSERT_TRUE(peer.pump_until([&] { return qd::test_budget::held == c.cured; }));
            peer.send(testing::data_chunk(c.serial, std::string(c.cured, 'c')));
        } else {
            EXPECT_EQ(peer.read_text(), "RESET " + std::to_string(c.serial));
        }
        ASSERT_TRUE(pump_until(a));
        EXPECT_EQ(a.events, c.events);
        EXPECT_EQ(qd::test_budget::held, 0u);
    }
    cf_budget_lease_t::install(nullptr);
}

// A cured size is bounded by a multiple of the object's own size: a tiny
// part cannot announce hundreds of MiB. The job fails; the link serves on.
TEST_F(OstrelClientTest, CuredSizeFarBeyondTheObjectFailsTheJob)
{
    owner_t a;
    a.object = std::string(1000, 'a');
    job_t job(proxy);
    start_cured(job, a);
    peer.send(testing::data_response(1, 200u * 1024 * 1024));
    EXPECT_EQ(peer.read_text(), "RESET 1");
    ASSERT_TRUE(pump_until(a));
    EXPECT_EQ(a.events, (texts{"report object", "failed 8"}));
}

// Announced downloads of one client share a total cap; what is announced
// is held only as the chunks arrive, and a job's end gives its share back.
TEST_F(OstrelClientTest, CuredBytesInFlightHaveATotalCap)
{
    download_limits_t limits;
    limits.max_in_flight = 100;
    limits.slack = 100;
    proxy = std::make_shared<proxy_t>(factory, 65536, limits);
    owner_t a, b, c;
    job_t job_a(proxy), job_b(proxy), job_c(proxy);
    job_a.start(a);
    job_b.start(b);
    expect_hello();
    read_texts(6);
    const qz::ScanReport cured = cured_report();
    peer.send(testing::scan_response(1, cured));
    peer.send(testing::scan_response(2, cured));
    EXPECT_EQ(read_texts(2), (texts{"GET 1", "GET 2"}));
    peer.send(testing::data_response(1, 60));
    peer.send(testing::data_response(2, 60));
    EXPECT_EQ(peer.read_text(), "RESET 2");
    ASSERT_TRUE(pump_until(b));
    EXPECT_EQ(b.events, (texts{"report object", "failed " + std::to_string(qz::EC_LIMIT_REACHED)}));
    peer.send(testing::data_chunk(1, std::string(60, 'x')));
    EXPECT_EQ(peer.read_text(), "RESET 1");
    ASSERT_TRUE(pump_until(a));
    EXPECT_EQ(a.events, (texts{"report object", "data " + std::string(60, 'x'), "done"}));

    job_c.start(c);
    read_texts(3);
    peer.send(testing::scan_response(3, cured));
    EXPECT_EQ(peer.read_text(), "GET 3");
    peer.send(testing::data_response(3, 100));
    peer.send(testing::data_chunk(3, std::string(100, 'y')));
    EXPECT_EQ(peer.read_text(), "RESET 3");
    ASSERT_TRUE(pump_until(c));
    EXPECT_EQ(c.events.back(), "done");
}

TEST_F(OstrelClientTest, CallbacksThatDestroyJobsAndTheProxy)
{
    // Each finished callback destroys every job (its own included) and
    // drops the test's proxy reference: nothing may be touched after.
    owner_t a, b;
    auto job_a = std::make_unique<job_t>(proxy);
    auto job_b = std::make_unique<job_t>(proxy);
    auto destroy = [&](const boost::system::error_code&) {
        job_a.reset();
        job_b.reset();
        proxy.reset();
    };
    a.on_finished = destroy;
    b.on_finished = destroy;
    job_a->start(a);
    job_b->start(b);
    expect_hello();
    read_texts(6);
    peer.send(testing::scan_response(1, testing::clean_report()));
    ASSERT_TRUE(pump_until(a));
    EXPECT_EQ(b.events, texts{}); // cancelled with its slot, no callback
    EXPECT_EQ(read_texts(2), (texts{"RESET 1", "RESET 2"}));
}

TEST_F(OstrelClientTest, LinkFailureCallbacksThatCancelOtherJobs)
{
    owner_t a, b, c;
    auto job_a = std::make_unique<job_t>(proxy);
    auto job_b = std::make_unique<job_t>(proxy);
    auto job_c = std::make_unique<job_t>(proxy);
    a.on_finished = [&](const boost::system::error_code&) {
        job_b.reset();
        job_c->cancel();
    };
    job_a->start(a);
    job_b->start(b);
    job_c->start(c);
    expect_hello();
    read_texts(9);
    peer.close();
    ASSERT_TRUE(pump_until(a));
    peer.pump_until([] { return false; }, std::chrono::milliseconds(30));
    EXPECT_EQ(b.events, texts{});
    EXPECT_EQ(c.events, texts{});
}

// Protocol violations leave the event loop with their code.
TEST_F(OstrelClientTest, ProtocolViolationsAreFatal)
{
    struct case_t {
        const char* name;
        std::function<void(peer_t&)> send;
        int code;
    };
    const std::vector<case_t> cases = {
        {"no parse", [](peer_t& p) { p.send_frame("\xff\xff\xff"); }, qz::EC_BAD_MESSAGE_FORMAT},
        {"no tag", [](peer_t& p) { p.send_frame("\x10\x01"); }, qz::EC_BAD_MESSAGE_FORMAT},
        {"no job id",
         [](peer_t& p) {
             auto m = testing::scan_response(1, testing::clean_report());
             m.clear_job_id();
             p.send(m);
         },
         qz::EC_BAD_MESSAGE_FORMAT},
        {"scan response without report",
         [](peer_t& p) { p.send(testing::server_message(ot::ServerMessage::SCAN_RESPONSE, 1)); },
         qz::EC_BAD_MESSAGE_FORMAT},
        {"adjust window", [](peer_t& p) { p.send(testing::server_message(ot::ServerMessage::ADJUST_WINDOW, 1)); },
         qz::EC_MONITOR_IPC_ERROR},
    };
    // As in the daemon: protobuf's own complaints go to the log, where a
    // second line would show.
    ::install_protobuf_log_handler();
    for (const auto& c : cases) {
        cf_log_testing::lines_t log;
        boost::asio::io_service io2;
        peer_t p(io2);
        auto f = std::make_shared<client_ipc_factory_t>(
            io2, [&](path_handler_t h) { boost::asio::post(io2, [h, &p] { h({}, p.path()); }); });
        auto px = std::make_shared<proxy_t>(f, 65536);
        owner_t o;
        job_t job(px);
        job.start(o);
        ASSERT_TRUE(p.accept()) << c.name;
        p.read();
        c.send(p);
        int code = -1;
        try {
            p.pump_until([] { return false; }, std::chrono::milliseconds(1000));
        } catch (const boost::system::system_error& e) {
            code = e.code().value();
        }
        EXPECT_EQ(code, c.code) << c.name;
        if (std::string(c.name) == "no tag") {
            std::vector<std::string> errors;
            for (const auto& line : log.lines())
                if (line.rfind("Debug: ", 0) != 0)
                    errors.push_back(line);
            EXPECT_EQ(errors, (std::vector<std::string>{"Error: Ostrel client IPC: bad IPC message format"}));
        }
    }
}

TEST_F(OstrelClientTest, DownloadLongerThanAnnouncedIsDataCorruption)
{
    owner_t a;
    job_t job(proxy);
    start_cured(job, a);
    peer.send(testing::data_response(1, 2));
    peer.send(testing::data_chunk(1, "abc"));
    int thrown = 0;
    try {
        peer.pump_until([] { return false; }, std::chrono::milliseconds(1000));
    } catch (qz::ErrorCode code) {
        thrown = code;
    }
    EXPECT_EQ(thrown, qz::EC_DATA_CORRUPTED);
}

} // namespace
} // namespace qd::ostrel
