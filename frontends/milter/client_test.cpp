#include "frontends/milter/client.h"

#include "frontends/milter/test_frames.h"
#include "net/server.h"
#include "net/test_log_capture.h"
#include "rules/processing.h"
#include "rules/test_host.h"
#include "rules/test_scripted_engine.h"
#include "testing/miltertest_run.h"

#include <boost/asio/error.hpp>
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

using namespace std::string_literals;
using namespace std::chrono_literals;
using net::testing::log_capture_t;
using rules::processing_task_data_t;
using rules::testing::parse_rules;
using testing::frame;

// Records what the endpoint writes; never touches a socket.
class fake_connection_t final : public net::stream::basic_connection_t {
public:
    std::string wire;
    std::size_t closes = 0;
    std::weak_ptr<delegate_t> delegate;

    void start(const std::weak_ptr<delegate_t>& d) override { delegate = d; }
    void close() override { ++closes; }
    std::string endpoint() const override { return "fake:25"; }
    void write(const char* data, std::size_t size) override { wire.append(data, size); }
    void write_packet(char command, const char* data, std::size_t size) override
    {
        wire += frame(command, std::string(data, size));
    }
    std::string take() { return std::exchange(wire, std::string()); }
};

using rules::testing::scripted_engine_t;

constexpr auto test_period = 5ms;

struct fixture_t {
    scripted_engine_t engine;
    std::shared_ptr<fake_connection_t> connection = std::make_shared<fake_connection_t>();
    std::shared_ptr<ipc_t> ipc = std::make_shared<ipc_t>(connection);
    std::shared_ptr<client_t> client;
    std::size_t stopped = 0;

    explicit fixture_t(const qz::RuleSet& rules = {})
    {
        ot::ScanOptions options;
        options.set_scan_timeout_ms(1234);
        client = std::make_shared<client_t>(engine.host.io_service, ipc, engine.processor(), rules, options);
        client->set_progress_period(test_period);
        client->start([this](std::shared_ptr<client_t> c) {
            EXPECT_EQ(c, client);
            ++stopped;
        });
    }
    void feed(const std::string& bytes)
    {
        // As the connection does: the endpoint is held for the call.
        if (auto delegate = connection->delegate.lock())
            delegate->on_data(bytes.data(), bytes.size());
    }
    // Runs the I/O service until `count` progress replies have been
    // written in all (or a generous deadline passes).
    void run_until_progress(std::size_t count)
    {
        auto& io = engine.host.io_service;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (progress_count() < count && std::chrono::steady_clock::now() < deadline) {
            io.restart();
            io.run_one_for(50ms);
        }
    }
    void run_for(std::chrono::milliseconds d)
    {
        engine.host.io_service.restart();
        engine.host.io_service.run_for(d);
    }
    std::size_t progress_count() const
    {
        std::size_t n = 0;
        for (std::size_t at = 0; (at = connection->wire.find(progress, at)) != std::string::npos; at += progress.size())
            ++n;
        return n;
    }

    static inline const std::string progress = frame('p', "");
};

const std::string continue_reply = frame('c', "");
const std::string accept_reply = frame('a', "");

std::string optneg_frame()
{
    return frame('O', "\0\0\0\x06" "\0\0\x01\xff" "\0\x1f\xff\xff"s);
}

std::string reply_code(const std::string& text)
{
    return frame('y', text + '\0');
}

std::string repeat(const std::string& s, std::size_t n)
{
    std::string out;
    while (n--)
        out += s;
    return out;
}

const std::string connect_v4 = frame('C', "mx\0" "4\x00\x19" "192.0.2.7\0"s);
const std::string connect_unknown = frame('C', "unknown\0U"s);
const std::string session_start = optneg_frame() + connect_v4 + frame('H', "client.test\0"s);

std::string message(const std::string& from, const std::string& to, const std::string& subject,
                    const std::string& body)
{
    return frame('M', from + '\0') + frame('R', to + '\0') + frame('T', "") + frame('L', "Subject\0"s + subject + '\0') +
           frame('N', "") + frame('B', body) + frame('E', "");
}

const std::string one_message = message("<a@client.test>", "<b@example.test>", "Hi", "body\r\n");
const std::string one_message_text = "Subject: Hi\r\n\r\nbody\r\n";
// Replies to MAIL, RCPT, DATA, the header, the end of headers and the body.
const std::string message_continues = repeat(continue_reply, 6);

// Starts a session and sends one message; returns what the MTA received
// before the verdict.
std::string send_message(fixture_t& f)
{
    f.feed(session_start + one_message);
    return f.connection->take();
}

TEST(MilterClient, EveryStepIsAnsweredWithContinueAndTheTaskHoldsTheEnvelopeAndText)
{
    log_capture_t log;
    fixture_t f;
    const std::string before = send_message(f);
    // Negotiation reply, then continue for CONNECT, HELO and the message
    // steps; nothing yet for the end of the body.
    EXPECT_EQ(before.substr(before.size() - 8 * continue_reply.size()), repeat(continue_reply, 8));
    ASSERT_EQ(f.engine.seen.size(), 1u);
    // The MTA's angle brackets are the parser's to remove.
    const auto& seen = f.engine.seen[0];
    EXPECT_EQ(seen.client_address, "192.0.2.7:25");
    EXPECT_EQ(seen.helo, "client.test");
    EXPECT_EQ(seen.mail, "a@client.test");
    EXPECT_EQ(seen.rcpt, std::vector<std::string>{"b@example.test"});
    EXPECT_EQ(seen.message, one_message_text);
    // The connection's rule set carries the SMTP protocol variable.
    EXPECT_EQ(seen.rules, "variable { protocol: SMTP }");

    const std::string p = "Milter client(" + [&] {
        std::ostringstream out;
        out << static_cast<const void*>(f.client.get());
        return out.str();
    }() + "): ";
    for (const std::string& line :
         {"Constructed"s, "started on fake:25"s, "connect: 192.0.2.7:25"s, "helo: client.test"s,
          "mail: a@client.test"s, "rcpt: b@example.test"s, "header: \"Subject\": \"Hi\""s, "end of headers"s,
          "body: 6 bytes"s, "body: end"s, "Processing started"s})
        EXPECT_EQ(log.count(cf_log_t::Debug, p + line), 1u) << line;
    // An empty last chunk logs no size.
    EXPECT_EQ(log.count(cf_log_t::Debug, "body: end ("), 0u);
    f.client->eob("tail");
    EXPECT_EQ(log.count(cf_log_t::Debug, p + "body: end (4 bytes)"), 1u);
}

TEST(MilterClient, HeadRuleMapsToTheVerdict)
{
    struct case_t {
        const char* label;
        const char* rules;        // the reduced rule set
        bool fail;                // the processing ends with an error
        bool block_unchecked;     // switched on during the processing
        std::string reply;
        bool result;
    };
    const std::string malicious = "The message is recognized as malicious";
    const std::string invalid = reply_code("451 4.3.5 Invalid configuration");
    const case_t cases[] = {
        {"no rules", "", false, false, accept_reply, true},
        {"pass", "rule { action { pass {} } }", false, false, accept_reply, true},
        {"block as match", "rule { action { block_as_match {} } }", false, false,
         reply_code("541 5.7.0 " + malicious), true},
        {"block as blacklist", "rule { action { block_as_blacklist {} } }", false, false,
         reply_code("541 5.7.0 " + malicious), true},
        {"reject", "rule { action { reject {} } }", false, false, reply_code("541 5.7.0 " + malicious), true},
        {"reject with text", "rule { action { reject { description: \"Go away\" } } }", false, false,
         reply_code("541 5.7.0 Go away"), true},
        {"tempfail", "rule { action { tempfail {} } }", false, false, reply_code("451 4.7.0 " + malicious), true},
        {"tempfail with text", "rule { action { tempfail { description: \"Later\" } } }", false, false,
         reply_code("451 4.7.0 Later"), true},
        {"discard", "rule { action { discard {} } }", false, false, frame('d', ""), true},
        {"repack", "rule { action { repack {} } }", false, false, continue_reply, true},
        {"add header", "rule { action { add_header { name: \"X\" value: \"y\" } } }", false, false, continue_reply, true},
        {"undecided head rule", "rule { condition { sni_host_lookup: \"x\" } action { pass {} } }", false, false,
         invalid, false},
        {"ask", "rule { action { ask {} } }", false, false, invalid, false},
        {"set_unwrap_ssl", "rule { action { set_unwrap_ssl: true } }", false, false, invalid, false},
        {"no action set", "rule { action { } }", false, false, invalid, false},
        {"error, blocking unchecked", "", true, true, reply_code("451 4.7.0 scan engine down"), false},
        {"error, passing unchecked", "rule { action { reject {} } }", true, false, accept_reply, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fixture_t f;
        send_message(f);
        const qz::RuleSet reduced = parse_rules(c.rules);
        f.engine.script = [&](processing_task_data_t& task) { task.rule_set.emplace(reduced); };
        if (c.fail)
            f.engine.error = std::make_exception_ptr(std::runtime_error("scan engine down"));
        f.client->set_block_unchecked(c.block_unchecked);
        ASSERT_TRUE(f.engine.finish());
        EXPECT_EQ(f.connection->take(), c.reply);
        EXPECT_EQ(f.engine.result, c.result);
        // No progress reply after the verdict.
        f.run_for(4 * test_period);
        EXPECT_EQ(f.connection->take(), "");
    }
}

// A processing error names the MTA's connection and the message, not the
// client object; so does the error that ends a connection, which a
// server's error log takes (a few lines per burst).
TEST(MilterClient, ErrorLinesNameThePeerAndTheMessage)
{
    log_capture_t log;
    fixture_t f;
    send_message(f);
    f.engine.script = [](processing_task_data_t& task) { task.message_id = "<m1@example.com>"; };
    f.engine.error = std::make_exception_ptr(std::runtime_error("scan engine down"));
    ASSERT_TRUE(f.engine.finish());
    EXPECT_EQ(log.texts(cf_log_t::Error),
              std::vector<std::string>{"Milter client(fake:25): processing error: message <m1@example.com>: scan engine down"});

    auto burst = std::make_shared<net::stream::burst_log_t>(cf_log_t::Error, std::chrono::seconds(10), 1);
    for (int i = 0; i < 3; ++i) {
        fixture_t g;
        g.client->set_error_log(burst);
        g.feed(session_start);
        if (auto delegate = g.connection->delegate.lock())
            delegate->on_eof();
        EXPECT_EQ(g.stopped, 1u);
    }
    EXPECT_EQ(log.count(cf_log_t::Error, "Milter client(fake:25): End of file"), 1u);
    EXPECT_EQ(burst->events(), 3u);
}

TEST(MilterClient, ProcessedTextIsSentAsChangesBeforeTheAccept)
{
    fixture_t f;
    send_message(f);
    f.engine.script = [](processing_task_data_t& task) {
        task.rule_set.emplace();
        task.message = "Subject: Changed\r\nX-Checked: yes\r\n\r\nnew body\r\n";
    };
    ASSERT_TRUE(f.engine.finish());
    EXPECT_EQ(f.connection->take(), frame('m', "\0\0\0\x01Subject\0Changed\0"s) + frame('h', "X-Checked\0yes\0"s) +
                                        frame('b', "new body\r\n") + accept_reply);
    EXPECT_EQ(f.engine.result, true);
}

// A message large enough is compared on the diff worker: the loop goes on
// at once, and the changes that follow are the bytes the inline diff sends.
TEST(MilterClient, ChangesComputedOnTheWorkerAreTheInlineOnes)
{
    const std::string big_body = repeat("QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo=\r\n", 2000);
    const char* const processed_texts[] = {
        "Subject: Changed\r\nX-Checked: yes\r\n\r\nnew body\r\n",
        "Subject: Hi\r\nX-Added: 1\r\n\r\nbody\r\n",
        "Subject: Hi\r\n\r\nbody\r\n",
        "X-Only: new\r\n\r\n",
    };
    std::vector<std::string> cases(std::begin(processed_texts), std::end(processed_texts));
    cases.push_back("Subject: Hi\r\nContent-Type: text/plain\r\n\r\n" + big_body);
    for (const std::string& processed : cases) {
        SCOPED_TRACE(processed.substr(0, 40));
        std::string replies[2];
        for (int on_worker = 0; on_worker < 2; ++on_worker) {
            fixture_t f;
            if (on_worker)
                f.client->set_inline_diff_limit(0);
            send_message(f);
            f.engine.script = [&](processing_task_data_t& task) {
                task.rule_set.emplace();
                task.message = processed;
            };
            ASSERT_TRUE(f.engine.finish());
            if (on_worker) {
                EXPECT_EQ(f.connection->wire, "") << "nothing before the worker's changes";
                const auto deadline = std::chrono::steady_clock::now() + 5s;
                while (f.connection->wire.find(accept_reply) == std::string::npos &&
                       std::chrono::steady_clock::now() < deadline)
                    f.run_for(5ms);
            }
            replies[on_worker] = f.connection->take();
        }
        EXPECT_EQ(replies[1], replies[0]);
        EXPECT_EQ(replies[0].substr(replies[0].size() - accept_reply.size()), accept_reply);
    }
}

// ABORT, or a new message, while the changes are computed: they never reach
// the MTA, and the next message is answered as usual.
TEST(MilterClient, StoppedMessageGetsNoChangesFromTheWorker)
{
    for (const std::string stop : {frame('A', ""), frame('M', "<c@client.test>\0"s)}) {
        fixture_t f;
        f.client->set_inline_diff_limit(0);
        send_message(f);
        f.engine.script = [](processing_task_data_t& task) {
            task.rule_set.emplace();
            task.message = "Subject: Changed\r\n\r\nnew body\r\n";
        };
        ASSERT_TRUE(f.engine.finish());
        f.feed(stop);
        f.run_for(20 * test_period);
        const std::string wire = f.connection->take();
        EXPECT_EQ(wire.find(accept_reply), std::string::npos);
        EXPECT_EQ(wire.find(frame('m', "\0\0\0\x01Subject\0Changed\0"s)), std::string::npos);
        EXPECT_EQ(f.stopped, 0u);
    }
}

TEST(MilterClient, ProgressRepliesUntilTheVerdict)
{
    fixture_t f;
    send_message(f);
    f.run_until_progress(3);
    ASSERT_EQ(f.connection->wire, repeat(fixture_t::progress, 3));
    f.connection->take();
    ASSERT_TRUE(f.engine.finish());
    f.run_for(4 * test_period);
    EXPECT_EQ(f.connection->take(), accept_reply);
}

TEST(MilterClient, AbortStopsTheProcessingAndKeepsTheSession)
{
    fixture_t f;
    send_message(f);
    f.run_until_progress(1);
    f.connection->take();
    f.feed(frame('A', ""));
    EXPECT_FALSE(f.engine.finish());
    f.run_for(4 * test_period);
    EXPECT_EQ(f.connection->take(), "") << "no verdict and no progress after ABORT";

    // Postfix goes on with the next message after ABORT, without a new HELO.
    f.feed(message("<c@client.test>", "<d@example.test>", "Second", "two\r\n"));
    EXPECT_EQ(f.connection->take(), message_continues);
    ASSERT_EQ(f.engine.seen.size(), 2u);
    const auto& seen = f.engine.seen[1];
    EXPECT_EQ(seen.client_address, "192.0.2.7:25");
    EXPECT_EQ(seen.helo, "client.test");
    EXPECT_EQ(seen.mail, "c@client.test");
    EXPECT_EQ(seen.rcpt, std::vector<std::string>{"d@example.test"});
    EXPECT_EQ(seen.message, "Subject: Second\r\n\r\ntwo\r\n");
    ASSERT_TRUE(f.engine.finish());
    EXPECT_EQ(f.connection->take(), accept_reply);
    EXPECT_EQ(f.stopped, 0u);
}

TEST(MilterClient, EachMessageOfAConnectionHoldsOnlyItsOwnEnvelopeAndText)
{
    fixture_t f;
    send_message(f);
    ASSERT_TRUE(f.engine.finish());
    f.connection->take();
    // A new MAIL after the verdict.
    f.feed(message("<c@client.test>", "<d@example.test>", "Second", "two\r\n"));
    ASSERT_TRUE(f.engine.finish());
    // QUIT_NC, then an unknown peer and a new HELO: the address of the
    // earlier IP CONNECT stays.
    f.feed(frame('K', "") + connect_unknown + frame('H', "other.test\0"s) +
           message("<e@client.test>", "<f@example.test>", "Third", "three\r\n"));
    ASSERT_TRUE(f.engine.finish());
    EXPECT_EQ(f.connection->take(),
              message_continues + accept_reply + continue_reply + continue_reply + message_continues + accept_reply);
    ASSERT_EQ(f.engine.seen.size(), 3u);
    EXPECT_EQ(f.engine.seen[1].rcpt, std::vector<std::string>{"d@example.test"});
    EXPECT_EQ(f.engine.seen[1].message, "Subject: Second\r\n\r\ntwo\r\n");
    EXPECT_EQ(f.engine.seen[1].helo, "client.test");
    EXPECT_EQ(f.engine.seen[2].client_address, "192.0.2.7:25");
    EXPECT_EQ(f.engine.seen[2].helo, "other.test");
    EXPECT_EQ(f.engine.seen[2].message, "Subject: Third\r\n\r\nthree\r\n");
    // The rule set is the connection's copy each time.
    EXPECT_EQ(f.engine.seen[2].rules, "variable { protocol: SMTP }");
}

TEST(MilterClient, NewMailBeforeTheVerdictStopsTheProcessing)
{
    fixture_t f;
    send_message(f);
    f.feed(frame('M', "<c@client.test>\0"s));
    EXPECT_EQ(f.connection->take(), continue_reply);
    EXPECT_FALSE(f.engine.finish());
    f.run_for(4 * test_period);
    EXPECT_EQ(f.connection->take(), "");
}

TEST(MilterClient, SecondEndOfBodyWhileProcessingIsAProtocolViolation)
{
    log_capture_t log;
    fixture_t f;
    send_message(f);
    f.client->eob("");
    EXPECT_EQ(log.count(cf_log_t::Error, "Processing already in progress"), 1u);
    EXPECT_EQ(log.count(cf_log_t::Error, "protocol violation, stopping"), 1u);
    EXPECT_EQ(f.connection->closes, 1u);
    EXPECT_EQ(f.stopped, 1u);
    EXPECT_FALSE(f.engine.finish());
    f.run_for(4 * test_period);
    EXPECT_EQ(f.connection->take(), "");
}

TEST(MilterClient, StopsOnceAndStopsTheProcessing)
{
    {
        // QUIT, then an end of file.
        fixture_t f;
        send_message(f);
        ASSERT_TRUE(f.engine.finish());
        f.feed(frame('Q', ""));
        EXPECT_EQ(f.stopped, 1u);
        if (auto delegate = f.connection->delegate.lock())
            delegate->on_eof();
        f.client->stop(boost::asio::error::eof);
        EXPECT_EQ(f.stopped, 1u);
    }
    {
        // End of file while processing: logged, no verdict.
        log_capture_t log;
        fixture_t f;
        send_message(f);
        if (auto delegate = f.connection->delegate.lock())
            delegate->on_eof();
        EXPECT_EQ(f.stopped, 1u);
        EXPECT_EQ(log.count(cf_log_t::Error, "Milter client("), 1u);
        EXPECT_EQ(log.count(cf_log_t::Error, boost::system::error_code(boost::asio::error::eof).message()), 1u);
        EXPECT_FALSE(f.engine.finish());
        f.run_for(4 * test_period);
        EXPECT_EQ(f.connection->take(), "");
    }
}

TEST(MilterClient, OversizedMessageIsAnsweredAsUnchecked)
{
    for (const bool block : {false, true}) {
        SCOPED_TRACE(block);
        fixture_t f;
        f.client->set_block_unchecked(block);
        f.feed(session_start + frame('M', "<a@client.test>\0"s) + frame('R', "<b@example.test>\0"s) +
               frame('T', "") + frame('N', ""));
        f.connection->take();
        const std::string chunk(1024 * 1024, 'x');
        for (std::size_t i = 0; i < client_t::max_message_size / chunk.size() - 1; ++i)
            f.client->body(chunk);
        EXPECT_EQ(f.connection->take(), repeat(continue_reply, client_t::max_message_size / chunk.size() - 1));
        // The raw text holds the end of headers too: the next chunk passes
        // the limit.
        f.client->body(chunk);
        EXPECT_EQ(f.connection->take(),
                  block ? reply_code("451 4.7.0 Resource limit reached") : accept_reply);
        EXPECT_TRUE(f.engine.seen.empty());
    }
}

// Two connections share the daemon's budget: the message that would pass
// it is answered with a temporary failure, the one already held goes on,
// and the refused connection's next message is taken once there is room.
TEST(MilterClient, MessagePastTheDaemonBudgetIsTemporarilyRefused)
{
    auto& budget = net::daemon_budget();
    const auto saved = budget.limit();
    budget.set_limit(100);
    net::testing::log_capture_t log;
    const std::string envelope = frame('M', "<a@client.test>\0"s) + frame('R', "<b@example.test>\0"s) + frame('T', "");
    const std::string body(60, 'x');
    {
        fixture_t held, refused;
        held.feed(session_start + envelope + frame('N', "") + frame('B', body));
        held.connection->take();
        refused.feed(session_start + envelope + frame('N', "") + frame('B', body));
        const std::string replies = refused.connection->take();
        ASSERT_GE(replies.size(), 5u);
        EXPECT_EQ(replies.substr(replies.size() - 5), frame('t', ""));
        EXPECT_EQ(log.count(cf_log_t::Warning, "milter: message budget of 100 bytes reached"), 1u);

        held.feed(frame('E', ""));
        ASSERT_EQ(held.engine.seen.size(), 1u);
        EXPECT_EQ(held.engine.seen[0].message, "\r\n" + body);
        ASSERT_TRUE(held.engine.finish());
        EXPECT_EQ(held.connection->take(), accept_reply);
        // Postfix ends each message with ABORT, which lets its text go.
        held.feed(frame('A', ""));

        refused.feed(frame('A', "") + envelope + frame('N', "") + frame('B', body) + frame('E', ""));
        ASSERT_EQ(refused.engine.seen.size(), 1u);
        EXPECT_EQ(refused.engine.seen[0].message, "\r\n" + body);
        EXPECT_EQ(refused.stopped, 0u);
    }
    EXPECT_EQ(budget.in_use(), 0u);
    budget.set_limit(saved);
}

// Once the verdict is sent the message text is let go, with its share of
// the daemon's budget: a connection waiting for its next message (Postfix
// keeps them open for the whole SMTP session) holds no message.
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
    EXPECT_EQ(budget.in_use(), before);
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
        auto connection = std::make_shared<fake_connection_t>();
        auto ipc = std::make_shared<ipc_t>(connection);
        auto processor = [&](processing_task_data_t*, const rules::engine_t::completion_t& c) {
            completion = c;
            if (synchronous)
                c(nullptr, qd::MimeScanReport());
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
            EXPECT_FALSE(completion(nullptr, qd::MimeScanReport())) << "late completion after ABORT";
        }
        EXPECT_FALSE(completion(nullptr, qd::MimeScanReport())) << "second completion";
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
    auto client = std::make_shared<client_t>(f.engine.host.io_service, ipc, engine.create_processor(1), rules,
                                             ot::ScanOptions());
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
    EXPECT_EQ(f.engine.host.counts,
              (std::vector<std::string>{"in 1", "passed 1", "in 1", "rejected 1 3"}));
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
        auto client = std::make_shared<client_t>(host_.io_service, std::make_shared<ipc_t>(std::move(connection)),
                                                 engine_.create_processor(1), rules_, ot::ScanOptions());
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
    EXPECT_EQ(host.counts, (std::vector<std::string>{"in 1", "passed 1", "in 1", "rejected 1 3", "in 1",
                                                     "rejected 1 3", "in 1", "rejected 1 3"}));
}

} // namespace
} // namespace qd::milter
