#include "frontends/milter/client.h"

#include "frontends/milter/test_client_fixture.h"
#include "framework/burst_log.h"
#include "net/server.h"
#include "net/test_log_capture.h"
#include "rules/processing.h"
#include "rules/test_host.h"
#include "rules/test_scripted_engine.h"
#include "testing/miltertest_run.h"

#include <boost/filesystem.hpp>
#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <stdexcept>
#include <unistd.h>

namespace qd::milter {
namespace {

using namespace milter::testing;

TEST(MilterClient, OversizedMessageIsAnsweredAsUnchecked)
{
    for (const bool block : {false, true}) {
        SCOPED_TRACE(block);
        fixture_t f;
        f.client->set_block_unchecked(block);
        f.feed(session_start + frame('M', "<a@client.test>\0"s) + frame('R', "<b@example.test>\0"s) + frame('T', "") +
               frame('N', ""));
        f.connection->take();
        const std::string chunk(1024 * 1024, 'x');
        for (std::size_t i = 0; i < client_t::max_message_size / chunk.size() - 1; ++i)
            f.client->body(chunk);
        EXPECT_EQ(f.connection->take(), repeat(continue_reply, client_t::max_message_size / chunk.size() - 1));
        // The raw text holds the end of headers too: the next chunk passes
        // the limit.
        f.client->body(chunk);
        EXPECT_EQ(f.connection->take(), block ? reply_code("451 4.7.0 Resource limit reached") : accept_reply);
        EXPECT_TRUE(f.engine.seen.empty());
    }
}

// Two connections share the daemon's budget: a message whose check holds
// the budget makes the other connection's next step a temporary failure,
// the one already held goes on, and the refused connection's next message
// is taken once there is room. Each holds its text and its envelope, and
// at its end of body the room the parse takes must fit beside them; once
// the engine holds the parsed model (leased by the engine itself) that
// room goes.
TEST(MilterClient, MessagePastTheDaemonBudgetIsTemporarilyRefused)
{
    auto& budget = net::daemon_budget();
    const auto saved = budget.limit();
    net::testing::log_capture_t log;
    // The budget's Warning comes once per burst of the process: not used
    // up by an earlier test.
    cf_burst_log_t::forget_all_bursts();
    const std::string envelope = frame('M', "<a@client.test>\0"s) + frame('R', "<b@example.test>\0"s) + frame('T', "");
    const std::string body(60, 'x');
    {
        fixture_t held, refused;
        held.feed(session_start + envelope + frame('N', "") + frame('B', body));
        held.connection->take();
        const auto receiving = budget.in_use();
        EXPECT_GE(receiving, body.size() + 2 + "a@client.test"s.size() + "b@example.test"s.size());
        held.feed(frame('E', ""));
        ASSERT_EQ(held.engine.seen.size(), 1u);
        EXPECT_EQ(budget.in_use(), receiving);
        budget.set_limit(budget.in_use() + receiving / 2);

        refused.feed(session_start + envelope + frame('N', "") + frame('B', body));
        const std::string replies = refused.connection->take();
        ASSERT_GE(replies.size(), 5u);
        EXPECT_EQ(replies.substr(replies.size() - 5), frame('t', ""));
        EXPECT_EQ(log.count(cf_log_t::Warning,
                            "milter(fake:25): message budget of " + std::to_string(budget.limit()) + " bytes reached"),
                  1u);

        EXPECT_EQ(held.engine.seen[0].message, "\r\n" + body);
        ASSERT_TRUE(held.engine.finish());
        EXPECT_EQ(held.connection->take(), accept_reply);
        // Postfix ends each message with ABORT, which lets its text go.
        held.feed(frame('A', ""));

        // Room for the text, its envelope and its parse.
        budget.set_limit(budget.in_use() + receiving + net::check_room(receiving));
        refused.feed(frame('A', "") + envelope + frame('N', "") + frame('B', body) + frame('E', ""));
        ASSERT_EQ(refused.engine.seen.size(), 1u);
        EXPECT_EQ(refused.engine.seen[0].message, "\r\n" + body);
        EXPECT_EQ(refused.stopped, 0u);
    }
    EXPECT_EQ(budget.in_use(), 0u);
    budget.set_limit(saved);
}

// Once the verdict is sent the message text is let go, with its share of
// the daemon's budget, and ABORT lets the envelope go: a connection waiting
// for its next message (Postfix keeps them open for the whole SMTP session)
// holds only its HELO name.
TEST(MilterClient, VerdictLetsTheMessageTextGo)
{
    auto& budget = net::daemon_budget();
    const auto before = budget.in_use();
    fixture_t f;
    f.feed(session_start + frame('M', "<a@client.test>\0"s) + frame('R', "<b@example.test>\0"s) + frame('T', "") +
           frame('N', "") + frame('B', std::string(5000, 'x')) + frame('E', ""));
    EXPECT_GT(budget.in_use(), before + 5000);
    ASSERT_TRUE(f.engine.finish());
    const std::string replies = f.connection->take();
    EXPECT_EQ(replies.substr(replies.size() - accept_reply.size()), accept_reply);
    EXPECT_LT(budget.in_use(), before + 100);
    f.feed(frame('A', ""));
    EXPECT_EQ(budget.in_use(), before + "client.test"s.size());
}

// Recipients past Postfix's own default are each refused for now, with
// one line for the connection; the message goes on with the others.
TEST(MilterClient, RecipientsPastTheBoundAreRefusedForNow)
{
    net::testing::log_capture_t log;
    fixture_t f;
    f.feed(session_start);
    f.connection->take();
    std::string input = frame('M', "<a@client.test>\0"s);
    for (std::size_t i = 0; i < client_t::max_recipients + 3; ++i)
        input += frame('R', "<r" + std::to_string(i) + "@example.test>\0"s);
    f.feed(input);
    const std::string tempfail = frame('t', "");
    EXPECT_TRUE(f.connection->take() == repeat(continue_reply, 1 + client_t::max_recipients) + repeat(tempfail, 3));
    EXPECT_EQ(log.count(cf_log_t::Error, "Milter client(fake:25): more than 1000 recipients, refusing the rest"), 1u);
    f.feed(frame('T', "") + frame('N', "") + frame('E', ""));
    ASSERT_EQ(f.engine.seen.size(), 1u);
    EXPECT_EQ(f.engine.seen[0].rcpt.size(), client_t::max_recipients);
}

// Macros past the parser's bounds make the connection's next steps a
// temporary failure, logged once, instead of memory without end.
TEST(MilterClient, MacrosPastTheirBoundTemporarilyFailTheConnection)
{
    net::testing::log_capture_t log;
    fixture_t f;
    const std::string big(protocol_t::max_macro_bytes / 2 + 1, 'v');
    f.feed(session_start);
    f.connection->take();
    f.feed(frame('D', "Ma\0"s + big + "\0"s) + frame('D', "Mb\0"s + big + "\0"s) + frame('M', "<a@client.test>\0"s));
    EXPECT_EQ(f.connection->take(), frame('t', ""));
    f.feed(frame('A', "") + frame('M', "<a@client.test>\0"s));
    EXPECT_EQ(f.connection->take(), frame('t', ""));
    EXPECT_EQ(log.count(cf_log_t::Error, "Milter client(fake:25): macros past 65536 bytes"), 1u);
    EXPECT_EQ(f.stopped, 0u);
}

TEST(MilterClient, ScanOptionsAreCopiedIntoTheTask)
{
    fixture_t f;
    ot::ScanOptions seen;
    f.engine.script = [&](processing_task_data_t& task) { seen = task.scan_options; };
    send_message(f);
    ASSERT_TRUE(f.engine.finish());
    EXPECT_EQ(seen.scan_timeout_ms(), 1234u);
}

// Processors that break the engine's contract do not make the client send
// a reply the MTA would take for the answer to a later step.
TEST(MilterClient, ProcessorWithoutAttachedProcessing)
{
    for (const bool synchronous : {false, true}) {
        SCOPED_TRACE(synchronous);
        rules::testing::test_host_t host;
        rules::engine_t::completion_t completion;
        processing_task_data_t* task = nullptr;
        auto connection = std::make_shared<fake_connection_t>();
        auto ipc = std::make_shared<ipc_t>(connection);
        auto processor = [&](processing_task_data_t* t, const rules::engine_t::completion_t& c) {
            completion = c;
            task = t;
            if (synchronous)
                rules::testing::scripted_engine_t::complete(c, *t);
        };
        auto client = std::make_shared<client_t>(host.io_service, ipc, processor, qz::RuleSet(), ot::ScanOptions());
        client->set_progress_period(test_period);
        client->start([](std::shared_ptr<client_t>) {});
        if (auto delegate = connection->delegate.lock()) {
            const std::string bytes = session_start + one_message + (synchronous ? "" : frame('A', ""));
            delegate->on_data(bytes.data(), bytes.size());
        }
        const std::string before = connection->take();
        EXPECT_EQ(before.size() >= accept_reply.size() &&
                      before.compare(before.size() - accept_reply.size(), accept_reply.size(), accept_reply) == 0,
                  synchronous)
            << "the verdict of a processor that completes at once";
        if (!synchronous) {
            EXPECT_FALSE(rules::testing::scripted_engine_t::complete(completion, *task))
                << "late completion after ABORT";
        }
        EXPECT_FALSE(rules::testing::scripted_engine_t::complete(completion, *task)) << "second completion";
        host.io_service.run_for(4 * test_period);
        EXPECT_EQ(connection->take(), "");
    }
}

TEST(MilterClient, RulesEngineDecidesEachMessageOfAConnection)
{
    const qz::RuleSet rules = parse_rules(R"(
        rule { condition { header_match { item: "^subject: bad" } } action { reject { description: "Bad subject" } } }
        rule { action { add_header { name: "X-Checked" value: "yes" } } }
        rule { action { pass {} } })");
    // Only the fixture's host is used: this client runs the real engine.
    fixture_t f;
    rules::engine_t engine(f.engine.host);
    auto connection = std::make_shared<fake_connection_t>();
    auto ipc = std::make_shared<ipc_t>(connection);
    auto client = std::make_shared<client_t>(
        f.engine.host.io_service, ipc, engine.create_processor(frontend_kind_t::milter), rules, ot::ScanOptions());
    client->start([](std::shared_ptr<client_t>) {});
    auto feed = [&](const std::string& bytes) {
        if (auto delegate = connection->delegate.lock())
            delegate->on_data(bytes.data(), bytes.size());
    };
    auto verdict = [&] {
        auto& io = f.engine.host.io_service;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (connection->wire.empty() && std::chrono::steady_clock::now() < deadline) {
            io.restart();
            io.run_one_for(50ms);
        }
        return connection->take();
    };

    feed(session_start + one_message);
    connection->take();
    EXPECT_EQ(verdict(), frame('h', "X-Checked\0yes\0"s) + accept_reply);
    feed(frame('A', "") + message("<c@client.test>", "<d@example.test>", "bad news", "two\r\n"));
    EXPECT_EQ(connection->take(), message_continues);
    EXPECT_EQ(verdict(), reply_code("541 5.7.0 Bad subject"));
    EXPECT_EQ(f.engine.host.counts, (std::vector<std::string>{"in 1", "passed 1", "in 1", "rejected 1 3"}));
}

// End to end: opendkim's miltertest against clients running the real rules
// engine, served over a local socket. Skipped without miltertest.

class engine_server_t final : public net::stream::server_t {
public:
    engine_server_t(rules::testing::test_host_t& host, const qz::RuleSet& rules)
        : server_t(host.io_service, "milter"), host_(host), engine_(host), rules_(rules)
    {
    }
    ~engine_server_t() override = default;

    std::set<std::shared_ptr<client_t>> live;
    std::size_t finished = 0;

    void accept_client(const std::shared_ptr<tcp_socket_t>& socket) override
    {
        run(std::make_shared<net::stream::tcp_connection_t>(socket));
    }
    void accept_client(const std::shared_ptr<local_socket_t>& socket) override
    {
        run(std::make_shared<net::stream::local_connection_t>(socket));
    }

private:
    void run(std::shared_ptr<net::stream::basic_connection_t> connection)
    {
        auto client =
            std::make_shared<client_t>(host_.io_service, std::make_shared<ipc_t>(std::move(connection)),
                                       engine_.create_processor(frontend_kind_t::milter), rules_, ot::ScanOptions());
        client->set_block_unchecked(true);
        live.insert(client);
        client->start([this](std::shared_ptr<client_t> c) {
            live.erase(c);
            ++finished;
        });
    }

    rules::testing::test_host_t& host_;
    rules::engine_t engine_;
    qz::RuleSet rules_;
};

// Run after the shared prelude (testing/miltertest_run.h).
const char* const engine_script = R"lua(
local conn = open_session("127.0.0.1")

local function message(subject)
  check(mt.mailfrom(conn, "<a@client.test>"), "mailfrom")
  expect(mt.getreply(conn), SMFIR_CONTINUE, "mailfrom")
  check(mt.rcptto(conn, "<b@example.test>"), "rcptto")
  expect(mt.getreply(conn), SMFIR_CONTINUE, "rcptto")
  check(mt.data(conn), "data")
  expect(mt.getreply(conn), SMFIR_CONTINUE, "data")
  check(mt.header(conn, "Subject", subject), "header")
  expect(mt.getreply(conn), SMFIR_CONTINUE, "header")
  check(mt.eoh(conn), "eoh")
  expect(mt.getreply(conn), SMFIR_CONTINUE, "eoh")
  check(mt.bodystring(conn, "hello\r\n"), "body")
  expect(mt.getreply(conn), SMFIR_CONTINUE, "body")
  check(mt.eom(conn), "eom")
end

message("hello")
expect(mt.getreply(conn), SMFIR_ACCEPT, "accept")
if not mt.eom_check(conn, MT_HDRADD, "X-Checked", "yes") then error("no X-Checked") end
check(mt.abort(conn), "abort")

message("bad")
expect(mt.getreply(conn), SMFIR_REPLYCODE, "reject")
if not mt.eom_check(conn, MT_SMTPREPLY, "541", "5.7.0", "Bad subject") then error("reject text") end
check(mt.abort(conn), "abort")

message("later")
expect(mt.getreply(conn), SMFIR_REPLYCODE, "tempfail")
if not mt.eom_check(conn, MT_SMTPREPLY, "451", "4.7.0", "The message is recognized as malicious") then
  error("tempfail text")
end
check(mt.abort(conn), "abort")

message("drop")
expect(mt.getreply(conn), SMFIR_DISCARD, "discard")

check(mt.disconnect(conn), "disconnect")
mt.echo("script done")
)lua";

// Runs miltertest with the script against `socket` while serving the loop.
standin::child_result_t run_miltertest(boost::asio::io_context& io, const boost::filesystem::path& dir,
                                       const std::string& socket)
{
    const auto serve = [&io] {
        io.restart();
        io.run_for(5ms);
    };
    return standin::run_miltertest(dir.string(), engine_script, {"sock=" + socket},
                                   standin::child_options_t().with_timeout(30s).with_idle(serve));
}

TEST(MilterClientEndToEnd, MiltertestWithTheRulesEngine)
{
    if (::access(standin::miltertest_path, X_OK) != 0)
        GTEST_SKIP() << "miltertest is not installed";
    namespace fs = boost::filesystem;
    log_capture_t log;
    cf_log_t::level_ = cf_log_t::Notice;
    const fs::path dir = fs::temp_directory_path() / fs::unique_path("qd-milter-client-%%%%%%%%");
    fs::create_directories(dir);
    rules::testing::test_host_t host;
    {
        engine_server_t server(host, parse_rules(R"(
            rule { condition { header_match { item: "^subject: bad" } } action { reject { description: "Bad subject" } } }
            rule { condition { header_match { item: "^subject: later" } } action { tempfail {} } }
            rule { condition { header_match { item: "^subject: drop" } } action { discard {} } }
            rule { action { add_header { name: "X-Checked" value: "yes" } } }
            rule { action { pass {} } })"));
        const std::string path = (dir / "milter.sock").string();
        server.configure({}, {}, {boost::asio::local::stream_protocol::endpoint(path)});
        const standin::child_result_t run = run_miltertest(host.io_service, dir, "unix:" + path);
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_NE(run.out.find("script done"), std::string::npos) << run.out;
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        while (!server.live.empty() && std::chrono::steady_clock::now() < deadline) {
            host.io_service.restart();
            host.io_service.run_for(5ms);
        }
        EXPECT_TRUE(server.live.empty());
        EXPECT_EQ(server.finished, 1u);
        server.stop();
    }
    boost::system::error_code ignored;
    fs::remove_all(dir, ignored);
    EXPECT_EQ(host.counts, (std::vector<std::string>{"in 1", "passed 1", "in 1", "rejected 1 3", "in 1", "rejected 1 3",
                                                     "in 1", "rejected 1 3"}));
}

} // namespace
} // namespace qd::milter
