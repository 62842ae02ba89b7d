/*
 * Each test plays the program at the other end of a native connection: it sends frames through a
 * peer, and a scripted processor stands in for the rules engine. The processor only stores the
 * task and its completion, so the test decides when, in what order and with what error a
 * processing finishes. What the client did then shows in its replies, its log lines and its counts
 * of open requests and held bytes. Tests that vary the raw byte stream build a new peer, script
 * and client for each case, so that nothing carries over from the case before.
 */
#include "frontends/native/client.h"

#include "frontends/native/test_peer.h"
#include "framework/burst_log.h"
#include "framework/error.h"
#include "framework/process.h"
#include "net/message_budget.h"
#include "net/test_log_capture.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

using namespace qd::client;
using namespace qd::client::testing;
using qd::net::testing::log_capture_t;
using qd::rules::processing_task_data_t;

// A line a peer can cause names the peer: the connecting user.
std::string named(const char* who, const std::string& text)
{
    // Both ends of the connection belong to this process, so its own uid is the one the client
    // sees for the peer.
    return std::string(who) + "(uid " + std::to_string(::getuid()) + "): " + text;
}

// A processor that records each call and completes only when told to. Like
// the rules engine, it takes the received text out of the task.
class scripted_t {
public:
    // The task stays the client's own object: a test may set its message before completing and
    // find it in the reply, but must not follow the pointer once the request is answered or
    // dropped.
    struct call_t {
        processing_task_data_t* task;
        qd::rules::engine_t::completion_t completion;
        // The text as it stood at the call, kept apart because the processor empties the task
        // right after.
        std::string text;
    };

    client_t::processor_t processor()
    {
        // The lambda keeps a plain pointer to this script, so the script must live as long as a
        // client may still call its processor. That is why the tests declare the script before the
        // client.
        return [this](processing_task_data_t* task, const qd::rules::engine_t::completion_t& completion) {
            // The text is copied before the reset. The empty message left behind is what makes a
            // later READY say "unchanged", so a test that wants data in the reply has to put a
            // message back.
            calls.push_back({task, completion, task->message.value_or("")});
            task->message.reset();
        };
    }

    bool complete(std::size_t i, const std::exception_ptr& error = {})
    {
        // Entries stay in the list after completion and cancel, so an index keeps its meaning
        // through a test; one that was never reached throws instead of passing unnoticed.
        return complete_with(calls.at(i).completion, error);
    }

    // Calls `completion` with `error` as the engine does; false when the
    // client's reply was not the verdict.
    static bool complete_with(const qd::rules::engine_t::completion_t& completion, const std::exception_ptr& error = {})
    {
        qd::rules::processing_result_t processed;
        processed.error = error;
        // The outcome comes back through the same object, so it can be read only after the
        // completion has returned.
        completion(processed);
        return !processed.reply_failed;
    }

    std::vector<call_t> calls;
};

class NativeClientTest : public ::testing::Test {
protected:
    // The client's lines of a burst go through burst logs of the process:
    // each test starts as if no test had run before it.
    NativeClientTest() { cf_burst_log_t::forget_all_bursts(); }

    // The limits are fixed when the client is built, so each test calls this itself. One that
    // needs another processor or an idle time-out builds the client by hand.
    void start(limits_t limits = {})
    {
        client_ = std::make_shared<client_t>(script_.processor(), limits);
        client_->start(peer_.server);
        peer_.pump();
    }

    // Carries no rule set, so it only adds to the request and never starts a processing.
    qd::ClientMessage data(std::uint32_t serial, const std::string& text)
    {
        auto m = check(serial);
        m.set_data(text);
        return m;
    }
    // Without text the frame has no data field at all and cannot open a request by itself; the
    // refusal tests depend on this.
    qd::ClientMessage rules(std::uint32_t serial, const std::string& text = {})
    {
        auto m = check(serial);
        if (!text.empty())
            m.set_data(text);
        *m.mutable_rule_set() = pass_rule_set();
        return m;
    }

    // Members go in reverse order: the capture is destroyed last and so covers what the peer and
    // the client log while they are torn down.
    log_capture_t log_;
    peer_t peer_;
    scripted_t script_;
    std::shared_ptr<client_t> client_;
};

TEST_F(NativeClientTest, BuildsRequestFromSeveralFrames)
{
    start();
    auto first = check(5);
    first.mutable_socket()->set_address("192.0.2.1");
    first.mutable_socket()->set_port(2525);
    first.set_helostring("old.example");
    first.add_envelope_rcpt("a@example.org");
    first.set_data("abc");
    peer_.send(first);
    // Repeats the HELO and the recipients with other values but continues the text, so that
    // replacing and appending can be told apart.
    auto second = check(5);
    second.set_helostring("mx.example");
    second.set_envelope_from("s@example.net");
    second.add_envelope_rcpt("b@example.org");
    second.add_envelope_rcpt("c@example.org");
    second.set_data("def");
    second.set_block_unchecked(true); // ignored without rule_set
    peer_.send(second);
    // The scan options travel with the rule set, in the frame that starts the processing.
    auto last = rules(5);
    last.set_scan_timeout(5000);
    last.set_packer_max_level(3);
    peer_.send(last);

    ASSERT_EQ(script_.calls.size(), 1u);
    const auto& task = *script_.calls[0].task;
    EXPECT_EQ(script_.calls[0].text, "abcdef");
    EXPECT_EQ(task.client_address->address(), "192.0.2.1");
    EXPECT_EQ(*task.helo, "mx.example");
    EXPECT_EQ(*task.mail_from, "s@example.net");
    ASSERT_EQ(task.rcpt_to->size(), 2);
    EXPECT_EQ(task.rcpt_to->Get(0), "b@example.org");
    EXPECT_FALSE(task.block_unchecked);
    EXPECT_EQ(task.scan_options.scan_timeout_ms(), 5000u);
    EXPECT_EQ(task.scan_options.packer_max_level(), 3u);
    // This level was not sent, so the default of 8 holds beside the packer level of 3 that was.
    EXPECT_EQ(task.scan_options.archive_max_level(), 8u);
    EXPECT_TRUE(task.scan_options.heuristic_analysis());
    EXPECT_FALSE(task.scan_options.has_cure());
    EXPECT_EQ(task.rule_set->rule_size(), 1);
    // Handing the request to the processor sends nothing; the reply waits for the completion.
    EXPECT_TRUE(peer_.replies().empty());

    EXPECT_TRUE(script_.complete(0));
    auto replies = peer_.replies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].tag(), qd::ServerMessage::READY);
    EXPECT_EQ(replies[0].serial(), 5u);
    EXPECT_FALSE(replies[0].has_data()); // unchanged message
    EXPECT_EQ(replies[0].rule_set().rule_size(), 1);
    EXPECT_TRUE(replies[0].has_mime_scan_report());
    EXPECT_FALSE(replies[0].has_error());
    EXPECT_EQ(client_->request_count(), 0u);
    EXPECT_EQ(client_->held_bytes(), 0u);
    EXPECT_EQ(log_.count(cf_log_t::Debug, "QuilD client: serial: 5, rule {"), 1u);
}

// Cuts the same stream once at every inner position, so that a cut falls inside a length prefix,
// inside a body and exactly between two frames.
TEST_F(NativeClientTest, FramesSplitAtEveryByte)
{
    auto piece = check(7);
    piece.set_helostring("h");
    piece.set_data("hello ");
    // The cancel names a serial without a request. It changes nothing, but it puts cuts behind the
    // rule set's frame too.
    const std::string stream = frame(piece) + frame(rules(7, "world")) + frame(cancel(9));
    for (std::size_t cut = 1; cut < stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        peer_t peer;
        scripted_t script;
        auto client = std::make_shared<client_t>(script.processor());
        client->start(peer.server);
        // This part may end in the middle of a length or a message; the client has to keep it
        // until the rest comes.
        peer.write(stream.substr(0, cut));
        peer.write(stream.substr(cut));
        ASSERT_EQ(script.calls.size(), 1u);
        EXPECT_EQ(script.calls[0].text, "hello world");
        script.complete(0);
        auto replies = peer.replies();
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].serial(), 7u);
        EXPECT_FALSE(peer.at_eof());
    }
}

TEST_F(NativeClientTest, InterleavedRequestsAnsweredInCompletionOrder)
{
    start();
    peer_.send(data(1, "one-a "));
    peer_.send(data(2, "two-a "));
    peer_.send(rules(1, "one-b"));
    peer_.send(data(2, "two-b"));
    peer_.send(rules(2));
    ASSERT_EQ(script_.calls.size(), 2u);
    EXPECT_EQ(script_.calls[0].text, "one-a one-b");
    EXPECT_EQ(script_.calls[1].text, "two-a two-b");

    // A second rule set while serial 1 runs is refused; the first goes on.
    peer_.send(rules(1));
    // The refused rule set never reached the processor, which would have recorded a third call.
    EXPECT_EQ(script_.calls.size(), 2u);
    // A piece for a running request would change a message being judged.
    peer_.send(data(1, "late"));

    script_.calls[1].task->message = "changed two";
    // Serial 2 finishes first although serial 1 was started first.
    script_.complete(1);
    script_.complete(0);
    auto replies = peer_.replies();
    // The ALARM comes first because a refusal is answered at once, while both processings were
    // still open. The READY replies follow in the order 2, 1.
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0].tag(), qd::ServerMessage::ALARM);
    EXPECT_EQ(replies[0].serial(), 1u);
    EXPECT_EQ(replies[0].error().code(), qz::EC_PROTOCOL_VIOLATION);
    EXPECT_EQ(replies[0].error().what(), "Protocol violation");
    EXPECT_EQ(replies[1].tag(), qd::ServerMessage::READY);
    EXPECT_EQ(replies[1].serial(), 2u);
    EXPECT_EQ(replies[1].data(), "changed two");
    EXPECT_EQ(replies[2].tag(), qd::ServerMessage::READY);
    EXPECT_EQ(replies[2].serial(), 1u);
    // Had the piece "late" been taken into the running request, this reply would carry it as data.
    EXPECT_FALSE(replies[2].has_data());
    EXPECT_EQ(log_.count(cf_log_t::Error, named("QuilD client", "processing already in progress")), 1u);
    EXPECT_EQ(client_->request_count(), 0u);

    // Serials of finished requests can be used again.
    peer_.send(rules(1, "again"));
    ASSERT_EQ(script_.calls.size(), 3u);
    EXPECT_EQ(script_.calls[2].text, "again");
}

TEST_F(NativeClientTest, RuleSetWithoutRequestIsRefused)
{
    start();
    // A frame with a rule set alone has nothing that could open a request, so there is nothing to
    // judge.
    peer_.send(rules(3));
    auto replies = peer_.replies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].tag(), qd::ServerMessage::ALARM);
    EXPECT_EQ(replies[0].error().code(), qz::EC_PROTOCOL_VIOLATION);
    EXPECT_EQ(replies[0].error().what(), "Protocol violation");
    EXPECT_EQ(client_->request_count(), 0u);
    EXPECT_TRUE(script_.calls.empty());
    EXPECT_EQ(log_.count(cf_log_t::Error, named("QuilD client", "empty check: serial=3")), 1u);
    // A CHECK without any request field creates nothing either.
    auto empty = check(4);
    // A scan option is not a part of the request, so it does not open one.
    empty.set_scan_timeout(1);
    peer_.send(empty);
    EXPECT_EQ(client_->request_count(), 0u);
    EXPECT_TRUE(peer_.replies().empty());
    EXPECT_FALSE(peer_.at_eof());
}

TEST_F(NativeClientTest, CancelDropsRequestWithoutReply)
{
    start();
    peer_.send(rules(1, "running"));
    peer_.send(data(2, "waiting"));
    // Serial 1 is in processing and serial 2 is still collecting pieces; a cancel must release
    // both kinds.
    peer_.send(cancel(1));
    peer_.send(cancel(2));
    peer_.send(cancel(77)); // unknown: nothing
    EXPECT_EQ(client_->request_count(), 0u);
    EXPECT_EQ(client_->held_bytes(), 0u);
    // The late completion of the cancelled processing is dropped.
    EXPECT_TRUE(script_.complete(0));
    // The completion above returned true: a dropped request does not count as a failed reply.
    EXPECT_TRUE(peer_.replies().empty());
    EXPECT_EQ(log_.count(cf_log_t::Debug, "QuilD client: serial=77"), 1u);
    // The serial starts afresh.
    peer_.send(rules(1, "new"));
    ASSERT_EQ(script_.calls.size(), 2u);
    EXPECT_EQ(script_.calls[1].text, "new");
}

TEST_F(NativeClientTest, OversizeDataRefused)
{
    // The three caps differ so that each can be reached alone: 10 bytes for a request, 15 for the
    // connection, 3 open requests.
    limits_t limits;
    limits.max_request_bytes = 10;
    limits.max_connection_bytes = 15;
    limits.max_requests = 3;
    start(limits);

    peer_.send(data(1, "01234"));
    // 5 + 5 = 10 is still accepted, so a cap is the largest size allowed, not the first one
    // refused.
    peer_.send(data(1, "56789")); // exactly at the request cap
    EXPECT_EQ(client_->held_bytes(), 10u);
    // Six bytes fit the request cap, but 10 + 6 = 16 passes the connection's 15. Only request 2 is
    // refused; the 10 bytes of request 1 stay.
    peer_.send(data(2, "abcdef")); // 16 on the connection
    EXPECT_EQ(client_->held_bytes(), 10u);
    peer_.send(data(2, "x")); // ignored once refused
    peer_.send(rules(2));
    // Refused as well, since 10 + 10 passes 15. No rule set follows, so this request gets no
    // answer and stays open, which the count check below relies on.
    peer_.send(data(3, "0123456789"));
    peer_.send(check(1)); // nothing
    auto big_helo = check(1);
    // The envelope counts like text: 10 + 1 = 11 passes the request cap, and the 10 bytes already
    // held are released with the refusal.
    big_helo.set_helostring("h"); // 11 bytes in request 1
    peer_.send(big_helo);
    peer_.send(rules(1));
    EXPECT_TRUE(script_.calls.empty());
    EXPECT_EQ(client_->held_bytes(), 0u);

    auto replies = peer_.replies();
    // Three requests were refused but only two sent a rule set, and the answer waits for that.
    ASSERT_EQ(replies.size(), 2u);
    for (const auto& reply : replies) {
        EXPECT_EQ(reply.tag(), qd::ServerMessage::ALARM);
        EXPECT_EQ(reply.error().code(), qz::EC_BAD_MESSAGE_SIZE);
        EXPECT_EQ(reply.error().what(), "native request too large: Invalid IPC message size");
    }
    EXPECT_EQ(replies[0].serial(), 2u);
    EXPECT_EQ(replies[1].serial(), 1u);
    EXPECT_EQ(log_.count(cf_log_t::Error, named("QuilD client", "request too large: serial=")), 3u);

    // Requests 1 and 2 are gone; request 3 (refused) is still open. Two more
    // fill the count cap, a further one ends the connection.
    peer_.send(data(4, "a"));
    peer_.send(data(5, "b"));
    EXPECT_FALSE(peer_.at_eof());
    // Requests 3, 4 and 5 are open, so this would be the fourth with a cap of 3. Unlike a byte
    // cap, this one ends the whole connection and drops the others.
    peer_.send(data(6, "c"));
    EXPECT_TRUE(peer_.at_eof());
    EXPECT_EQ(client_->request_count(), 0u);
    EXPECT_EQ(log_.count(cf_log_t::Error, named("QuilD client", "too many requests: serial=6")), 1u);
}

// The daemon-wide budget refuses a request the connection limits would
// take, with the same ALARM; what was accepted before goes on.
TEST_F(NativeClientTest, RequestPastTheDaemonBudgetIsRefused)
{
    auto& budget = qd::net::daemon_budget();
    // The budget is shared by the whole process, so the limit is put back at the end for the tests
    // that follow.
    const auto saved = budget.limit();
    // Ten bytes fit into 12; three more would make 13, far below any limit of the connection
    // itself.
    budget.set_limit(12);
    start(limits_t{});
    peer_.send(data(1, "0123456789"));
    EXPECT_EQ(budget.in_use(), 10u);
    peer_.send(data(2, "abc"));
    EXPECT_EQ(budget.in_use(), 10u);
    peer_.send(rules(2));
    // When the request's rule set comes, the room its parse takes must fit
    // too; once handed on (the engine leases the parsed model itself), the
    // text alone is held until the answer.
    budget.set_limit(10 + qd::net::check_room(10));
    peer_.send(rules(1));
    ASSERT_EQ(script_.calls.size(), 1u);
    EXPECT_EQ(budget.in_use(), 10u);
    EXPECT_EQ(script_.calls[0].text, "0123456789");
    auto replies = peer_.replies();
    // Only the refused request has been answered; request 1 is still with the processor.
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].serial(), 2u);
    EXPECT_EQ(replies[0].tag(), qd::ServerMessage::ALARM);
    EXPECT_EQ(replies[0].error().code(), qz::EC_BAD_MESSAGE_SIZE);
    EXPECT_EQ(log_.count(cf_log_t::Warning, "native: message budget of 12 bytes reached (10 in flight"), 1u);
    EXPECT_TRUE(script_.complete(0));
    // The answer gives the text's share back to the budget.
    EXPECT_EQ(budget.in_use(), 0u);
    budget.set_limit(saved);
}

// A connection that sends nothing is closed after the idle time-out; one
// whose request is being processed is not (the peer waits on us).
TEST_F(NativeClientTest, IdleConnectionIsClosedButNotWhileProcessing)
{
    // Runs handlers for a span of real time. One run may return early when no work is left and
    // leave the context stopped, hence the restart in each round and the loop on the clock.
    const auto run_for = [&](std::chrono::milliseconds time) {
        const auto end = std::chrono::steady_clock::now() + time;
        while (std::chrono::steady_clock::now() < end) {
            peer_.io.restart();
            peer_.io.run_for(std::chrono::milliseconds(10));
        }
    };
    client_ = std::make_shared<client_t>(script_.processor(), limits_t{});
    client_->set_idle_timeout(std::chrono::milliseconds(100));
    client_->start(peer_.server);
    peer_.send(rules(1, "text"));
    ASSERT_EQ(script_.calls.size(), 1u);
    // Four times the idle time-out, so a timer that ignored the running request would have fired
    // by now.
    run_for(std::chrono::milliseconds(400));
    EXPECT_FALSE(peer_.at_eof());
    EXPECT_TRUE(script_.complete(0));
    EXPECT_EQ(peer_.replies().size(), 1u);
    run_for(std::chrono::milliseconds(400));
    EXPECT_TRUE(peer_.at_eof());
    // The line gives whole seconds, so the 100 ms of this test appear as 0. An idle close is a
    // notice and not an error.
    EXPECT_EQ(log_.count(cf_log_t::Notice, "native server: closing a connection idle for 0 s"), 1u);
    EXPECT_EQ(log_.count(cf_log_t::Error, ""), 0u);
}

TEST_F(NativeClientTest, ProcessingErrorAnswer)
{
    // What a failed processing may still tell the client program: with block_unchecked only the
    // error, otherwise a READY with whatever variables and text the task still has.
    struct case_t {
        const char* name;
        bool block_unchecked;
        bool variable;
        bool held_text;
    };
    const case_t cases[] = {
        {"alarm", true, false, false},
        {"ready without rules", false, true, false},
        {"ready without rule set", false, false, true},
    };
    start();
    std::uint32_t serial = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case uses a new serial, 11 to 13, so a reply cannot be taken for one of an earlier
        // case.
        auto m = rules(++serial, "text");
        m.set_block_unchecked(c.block_unchecked);
        if (c.variable)
            m.mutable_rule_set()->add_variable()->set_total_spam_score(2.5f);
        peer_.send(m);
        auto& call = script_.calls.back();
        // Stands for an engine that failed before it took the text out of the task.
        if (c.held_text)
            call.task->message = "as received";
        const bool result = scripted_t::complete_with(
            call.completion,
            std::make_exception_ptr(boost::system::system_error(qz::make_error_code(qz::EC_BAD_CONFIG), "scan")));
        // An ALARM replaces the verdict, so the completion reports a failed reply; a READY counts
        // as delivered although the processing failed.
        EXPECT_EQ(result, !c.block_unchecked);
        auto replies = peer_.replies();
        ASSERT_EQ(replies.size(), 1u);
        const auto& reply = replies[0];
        EXPECT_EQ(reply.serial(), serial);
        if (c.block_unchecked) {
            EXPECT_EQ(reply.tag(), qd::ServerMessage::ALARM);
            EXPECT_EQ(reply.error().code(), qz::EC_BAD_CONFIG);
            EXPECT_EQ(reply.error().what(), "scan: Invalid configuration");
            continue;
        }
        EXPECT_EQ(reply.tag(), qd::ServerMessage::READY);
        EXPECT_EQ(reply.has_rule_set(), c.variable);
        // The pass rule that was sent must not come back, since a client program could read it as
        // a verdict. Only variables survive a failure.
        EXPECT_EQ(reply.rule_set().rule_size(), 0);
        EXPECT_EQ(reply.rule_set().variable_size(), c.variable ? 1 : 0);
        EXPECT_EQ(reply.has_data(), c.held_text);
        EXPECT_TRUE(reply.has_mime_scan_report());
    }
    EXPECT_EQ(log_.count(cf_log_t::Error, named("QuilD client", "Processing error: scan: Invalid configuration, ")),
              3u);
    EXPECT_EQ(log_.count(cf_log_t::Debug, "QuilD client: block unchecked: false"), 2u);
    EXPECT_EQ(client_->request_count(), 0u);
}

TEST_F(NativeClientTest, ReplyPastFrameLimitBecomesAlarm)
{
    start();
    peer_.send(rules(1, "x"));
    peer_.send(rules(2, "y"));
    // The text alone is one byte longer than a frame may be, so the reply cannot fit whatever else
    // it holds.
    script_.calls[0].task->message = std::string(ipc_t::max_frame_size + 1, 'm');
    // False tells the engine that its verdict did not go out, even though the client program did
    // get an answer.
    EXPECT_FALSE(script_.complete(0));
    script_.complete(1);
    auto replies = peer_.replies();
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].tag(), qd::ServerMessage::ALARM);
    EXPECT_EQ(replies[0].serial(), 1u);
    EXPECT_EQ(replies[0].error().code(), qz::EC_BAD_MESSAGE_SIZE);
    EXPECT_EQ(replies[1].tag(), qd::ServerMessage::READY);
    EXPECT_EQ(replies[1].serial(), 2u);
    // The size was found before anything was written, so the stream is intact and serial 2 is
    // answered as usual.
    EXPECT_FALSE(peer_.at_eof());
}

TEST_F(NativeClientTest, MalformedFrameEndsConnection)
{
    // The serial is left unset on purpose; the partial serialization below writes the message
    // without insisting on required fields.
    auto missing_serial = qd::ClientMessage();
    missing_serial.set_tag(qd::ClientMessage::CHECK);
    const std::string cases[] = {
        frame_bytes("\xff\xff"), frame_bytes(missing_serial.SerializePartialAsString()),
        frame_bytes(std::string("\x08\x03\x10\x01", 4)), // tag 3
    };
    // As in the daemon: protobuf's own complaints go to the log, where a
    // third line would show.
    ::install_protobuf_log_handler();
    for (const auto& bytes : cases) {
        log_capture_t log;
        peer_t peer;
        scripted_t script;
        auto client = std::make_shared<client_t>(script.processor());
        client->start(peer.server);
        // Leaves a request in processing, to show that a broken link drops it and that its
        // completion is then ignored.
        peer.send(rules(1, "pending"));
        peer.write(bytes);
        EXPECT_TRUE(peer.at_eof());
        EXPECT_EQ(client->request_count(), 0u);
        EXPECT_TRUE(script.complete(0));
        EXPECT_TRUE(peer.replies().empty());
        const auto errors = log.texts(cf_log_t::Error);
        // Exactly two lines, one from the parser's side and one for the failed link.
        ASSERT_EQ(errors.size(), 2u);
        EXPECT_EQ(errors[0], named("Native client IPC", "bad IPC message format"));
        EXPECT_EQ(errors[1], named("Native client IPC", "Native IPC: Invalid IPC message format"));
        EXPECT_EQ(log.count(cf_log_t::Debug, "Native client IPC: disconnected"), 1u);
    }
}

TEST_F(NativeClientTest, AFailedRequestLogsItsRuleSetCutWithItsSize)
{
    start();
    auto m = rules(7, "text");
    // A rule set far longer than a log line (a local peer may send 64 MiB).
    for (int i = 0; i < 100; ++i) {
        // A hundred rules with 100 characters each give over 10,000 characters, about five times
        // the bound checked below.
        qz::Rule* rule = m.mutable_rule_set()->add_rule();
        rule->add_condition()->mutable_header_match()->add_item(std::string(100, 'x'));
        rule->mutable_action()->mutable_pass();
    }
    peer_.send(m);
    ASSERT_FALSE(script_.calls.empty());
    scripted_t::complete_with(script_.calls.back().completion, std::make_exception_ptr(boost::system::system_error(
                                                                   qz::make_error_code(qz::EC_BAD_CONFIG), "scan")));
    std::size_t failures = 0;
    for (const auto& line : log_.lines()) {
        EXPECT_LT(line.text.size(), 2048u) << line.text.substr(0, 200);
        if (line.text.find("Processing error: ") != std::string::npos) {
            ++failures;
            // The cut line still states the full size of the rule set.
            EXPECT_NE(line.text.find(" bytes)"), std::string::npos) << line.text;
        }
    }
    // Without this count the test would also pass if the failure were never logged.
    EXPECT_EQ(failures, 1u);
}

TEST_F(NativeClientTest, BadFrameLengthEndsConnectionUnread)
{
    const std::string cases[] = {
        frame_bytes(""),                          // length 0
        std::string("\x01\x00\x00\x04", 4) + "x", // 64 MiB + 1, never allocated
        std::string("\xff\xff\xff\xff", 4),       // 4 GiB - 1
    };
    for (const auto& bytes : cases) {
        log_capture_t log;
        peer_t peer;
        scripted_t script;
        auto client = std::make_shared<client_t>(script.processor());
        client->start(peer.server);
        peer.send(data(1, "partial"));
        // At most one byte follows the length here, so the client has to decide on the length
        // alone; waiting for the body would leave the connection open.
        peer.write(bytes);
        EXPECT_TRUE(peer.at_eof());
        EXPECT_EQ(client->request_count(), 0u);
        EXPECT_TRUE(peer.replies().empty());
        const auto errors = log.texts(cf_log_t::Error);
        ASSERT_EQ(errors.size(), 2u);
        EXPECT_EQ(errors[0], named("Native client IPC", "Invalid IPC message size"));
        EXPECT_EQ(errors[1], named("QuilD client", "ipc error: Invalid IPC message size"));
    }
}

TEST_F(NativeClientTest, CompletionInsideProcessorCall)
{
    // This processor completes before it returns, so the request is answered and erased while the
    // client is still inside the call that started it. The client must not use the request after
    // that call.
    client_ =
        std::make_shared<client_t>([](processing_task_data_t* task, const qd::rules::engine_t::completion_t& done) {
            task->message = "rewritten";
            scripted_t::complete_with(done);
        });
    client_->start(peer_.server);
    peer_.send(rules(1, "text"));
    auto replies = peer_.replies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].data(), "rewritten");
    EXPECT_EQ(client_->request_count(), 0u);
    // The 4 bytes counted for "text" are given back in full although the message has 9 by now.
    EXPECT_EQ(client_->held_bytes(), 0u);
}

TEST_F(NativeClientTest, DisconnectDropsRequests)
{
    start();
    peer_.send(rules(1, "pending"));
    peer_.send(data(2, "partial"));
    std::weak_ptr<client_t> weak = client_;
    client_.reset(); // only the link's pending read holds it now
    peer_.close();
    // The script still holds the completion, so this also shows that a completion does not keep
    // the client alive.
    EXPECT_TRUE(weak.expired());
    // The client is gone by now; the completion has to notice that and do nothing.
    EXPECT_TRUE(script_.complete(0));
    EXPECT_EQ(log_.count(cf_log_t::Debug, "Native client IPC: disconnected"), 1u);
    // A peer that simply closes is normal and logged for debugging only.
    EXPECT_TRUE(log_.texts(cf_log_t::Error).empty());
}

TEST(NativeScanOptions, DefaultsAndOverrides)
{
    auto m = check(1);
    auto options = scan_options_of(m);
    // One hour in milliseconds.
    EXPECT_EQ(options.scan_timeout_ms(), 3600000u);
    EXPECT_TRUE(options.heuristic_analysis());
    EXPECT_EQ(options.max_compression_ratio(), 500u);
    EXPECT_FALSE(options.has_cure());
    m.set_scan_timeout(5000);
    m.set_heuristic_analysis(false);
    m.set_archive_max_level(1);
    m.set_mail_max_level(2);
    m.set_container_max_level(3);
    m.set_max_compression_ratio(4);
    options = scan_options_of(m);
    EXPECT_EQ(options.scan_timeout_ms(), 5000u);
    EXPECT_FALSE(options.heuristic_analysis());
    // The one level not set above keeps its default, so each option falls back separately.
    EXPECT_EQ(options.packer_max_level(), 8u);
    EXPECT_EQ(options.archive_max_level(), 1u);
    EXPECT_EQ(options.mail_max_level(), 2u);
    EXPECT_EQ(options.container_max_level(), 3u);
    EXPECT_EQ(options.max_compression_ratio(), 4u);
}

} // namespace
