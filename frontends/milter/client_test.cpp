/*
 * Drives a milter client over a fake connection and a scripted processing engine, and checks the
 * bytes it writes, the task it hands over, its log lines and how often it stops. A fixture feeds
 * MTA frames up to the end of the body, which starts the processing. The engine's script then
 * plays the scan's outcome on the task, and finish() ends the processing, so the verdict reaches
 * the wire only after that call. finish() returns false once the client has given the processing
 * up. take() empties the recorded wire, so each check sees only what was written since the last
 * one.
 */
#include "frontends/milter/client.h"

#include "frontends/milter/test_client_fixture.h"
#include "net/server.h"
#include "net/test_log_capture.h"
#include "rules/processing.h"
#include "rules/test_host.h"
#include "rules/test_scripted_engine.h"

#include <boost/asio/error.hpp>
#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <stdexcept>

namespace qd::milter {
namespace {

using namespace milter::testing;

TEST(MilterClient, EveryStepIsAnsweredWithContinueAndTheTaskHoldsTheEnvelopeAndText)
{
    // The capture has to exist before the fixture: the client logs "Constructed" while the fixture
    // is being built, and that line is expected below.
    log_capture_t log;
    fixture_t f;
    const std::string before = send_message(f);
    // Negotiation reply, then continue for CONNECT, HELO and the message
    // steps; nothing yet for the end of the body.
    EXPECT_EQ(before.substr(before.size() - 8 * continue_reply.size()), repeat(continue_reply, 8));
    // ASSERT rather than EXPECT, since seen[0] would be read from an empty vector if no processing
    // had started.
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

    // Debug lines carry the client object's address, so the prefix can only be built at run time.
    // Error lines name the peer instead, as in "Milter client(fake:25)".
    const std::string p = "Milter client(" + [&] {
        std::ostringstream out;
        out << static_cast<const void*>(f.client.get());
        return out.str();
    }() + "): ";
    for (const std::string& line :
         {"Constructed"s, "started on fake:25"s, "connect: 192.0.2.7:25"s, "helo: client.test"s, "mail: a@client.test"s,
          "rcpt: b@example.test"s, "header: \"Subject\": \"Hi\""s, "end of headers"s, "body: 6 bytes"s, "body: end"s,
          "Processing started"s})
        EXPECT_EQ(log.count(cf_log_t::Debug, p + line), 1u) << line;
    // An empty last chunk logs no size.
    EXPECT_EQ(log.count(cf_log_t::Debug, "body: end ("), 0u);
    // Called after the loop above because its line also contains "body: end", which would raise
    // that count to two. The processing is still running here, so the client treats this call as a
    // protocol violation too; only the byte count, 4 for "tail", matters in this test.
    f.client->eob("tail");
    EXPECT_EQ(log.count(cf_log_t::Debug, p + "body: end (4 bytes)"), 1u);
}

TEST(MilterClient, HeadRuleMapsToTheVerdict)
{
    struct case_t {
        const char* label;
        const char* rules;    // the reduced rule set
        bool fail;            // the processing ends with an error
        bool block_unchecked; // switched on during the processing
        std::string reply;
        // What the engine is told about the outcome. It is true when a verdict was reached, a
        // reject included, and false when the mail was answered with a temporary failure for an
        // error or for unusable rules.
        bool result;
    };
    // The text used when the deciding rule has no description of its own. A description replaces
    // only the words: the codes stay 541 5.7.0 for a block or reject and 451 4.7.0 for a tempfail.
    const std::string malicious = "The message is recognized as malicious";
    // The answer when the head rule gives no verdict that can be sent to an MTA: a condition still
    // open, an ask, or an action with nothing to decide. A 4xx code makes the sender try again
    // later, so the message is neither lost nor let through.
    const std::string invalid = reply_code("451 4.3.5 Invalid configuration");
    // In the last row the reject rule is in the task and the reply is still accept: after an error
    // the rules are not consulted, and the block-unchecked switch alone decides.
    const case_t cases[] = {
        {"no rules", "", false, false, accept_reply, true},
        {"pass", "rule { action { pass {} } }", false, false, accept_reply, true},
        {"block as match", "rule { action { block_as_match {} } }", false, false, reply_code("541 5.7.0 " + malicious),
         true},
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
        {"add header", "rule { action { add_header { name: \"X\" value: \"y\" } } }", false, false, continue_reply,
         true},
        {"undecided head rule", "rule { condition { sni_host_lookup: \"x\" } action { pass {} } }", false, false,
         invalid, false},
        {"ask", "rule { action { ask {} } }", false, false, invalid, false},
        {"set_unwrap_ssl", "rule { action { set_unwrap_ssl: true } }", false, false, invalid, false},
        {"no action set", "rule { action { } }", false, false, invalid, false},
        {"error, blocking unchecked", "", true, true, reply_code("451 4.7.0 Unexpected error"), false},
        {"error, passing unchecked", "rule { action { reject {} } }", true, false, accept_reply, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fixture_t f;
        send_message(f);
        const qz::RuleSet reduced = parse_rules(c.rules);
        // The script holds a reference to reduced, so finish() has to run within the same
        // iteration.
        f.engine.script = [&](processing_task_data_t& task) { task.rule_set.emplace(reduced); };
        if (c.fail)
            f.engine.error = std::make_exception_ptr(std::runtime_error("scan engine down"));
        // Set while the processing is already running, which pins down that the client reads the
        // switch when the processing ends and not when it starts.
        f.client->set_block_unchecked(c.block_unchecked);
        ASSERT_TRUE(f.engine.finish());
        EXPECT_EQ(f.connection->take(), c.reply);
        // The engine's view is checked apart from the wire, as the two can differ: "reject"
        // refuses the mail and gives true, "ask" also refuses it and gives false.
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
    // The script runs even though the processing fails, so the message id it sets is there for the
    // error line.
    f.engine.script = [](processing_task_data_t& task) { task.message_id = "<m1@example.com>"; };
    f.engine.error = std::make_exception_ptr(std::runtime_error("scan engine down"));
    ASSERT_TRUE(f.engine.finish());
    EXPECT_EQ(log.texts(cf_log_t::Error),
              std::vector<std::string>{
                  "Milter client(fake:25): processing error: message <m1@example.com>: scan engine down"});

    // One line per burst of ten seconds, with every event counted. The log is shared by the
    // fixtures below, so three failed connections give 1 line and 3 events.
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

    // A sibling that is down fails every message alike: its processing
    // errors go through the same burst log.
    for (int i = 0; i < 3; ++i) {
        fixture_t g;
        g.client->set_error_log(burst);
        send_message(g);
        g.engine.error = std::make_exception_ptr(std::runtime_error("sibling down"));
        ASSERT_TRUE(g.engine.finish());
    }
    // The end-of-file line has used up the burst's single line, so the three processing errors add
    // none, yet they raise the events from 3 to 6. This relies on the whole test finishing within
    // the ten seconds.
    EXPECT_EQ(log.count(cf_log_t::Error, "Milter client(fake:25): processing error: sibling down"), 0u);
    EXPECT_EQ(burst->events(), 6u);
}

TEST(MilterClient, ProcessedTextIsSentAsChangesBeforeTheAccept)
{
    fixture_t f;
    send_message(f);
    f.engine.script = [](processing_task_data_t& task) {
        // An empty rule set means accept, so what is sent before the accept comes from the changed
        // text alone.
        task.rule_set.emplace();
        task.message = "Subject: Changed\r\nX-Checked: yes\r\n\r\nnew body\r\n";
    };
    ASSERT_TRUE(f.engine.finish());
    // The changed header is sent as a four-byte index, here 1 for the first Subject, followed by
    // name and value, each ended by a NUL. The s suffix keeps the NULs, which would otherwise cut
    // the literal short. A name beginning with a hex digit, such as "Date", would be swallowed by
    // the \x01 escape and needs a split literal.
    EXPECT_EQ(f.connection->take(), frame('m', "\0\0\0\x01Subject\0Changed\0"s) + frame('h', "X-Checked\0yes\0"s) +
                                        frame('b', "new body\r\n") + accept_reply);
    EXPECT_EQ(f.engine.result, true);
}

// A message large enough is compared on the diff worker: the loop goes on
// at once, and the changes that follow are the bytes the inline diff sends.
// The wire without the progress replies sent before anything else.
std::string without_leading_progress(std::string wire)
{
    // Only replies at the front are removed. One that landed between two changes would stay and
    // fail the comparison.
    while (wire.compare(0, fixture_t::progress.size(), fixture_t::progress) == 0)
        wire.erase(0, fixture_t::progress.size());
    return wire;
}

TEST(MilterClient, ChangesComputedOnTheWorkerAreTheInlineOnes)
{
    // Each line is 36 characters and a CRLF, so 2000 of them make 76,000 bytes, a body far larger
    // than those of the other cases.
    const std::string big_body = repeat("QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo=\r\n", 2000);
    // Against the message's single "Subject: Hi" header these replace it and add another, keep it
    // and add one, keep it alone, and drop it together with the body.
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
            // A limit of 0 sends even these short texts to the worker. The other run keeps the
            // default limit and does not wait for the loop, so each text in the list has to stay
            // within that default.
            if (on_worker)
                f.client->set_inline_diff_limit(0);
            send_message(f);
            f.engine.script = [&](processing_task_data_t& task) {
                task.rule_set.emplace();
                task.message = processed;
            };
            ASSERT_TRUE(f.engine.finish());
            if (on_worker) {
                EXPECT_EQ(without_leading_progress(f.connection->wire), "") << "nothing before the worker's changes";
                // The worker takes real time and its result is delivered through the loop, so the
                // loop is run in short turns until the accept shows up. After five seconds the
                // wait ends and the comparison below fails, instead of the test hanging.
                const auto deadline = std::chrono::steady_clock::now() + 5s;
                while (f.connection->wire.find(accept_reply) == std::string::npos &&
                       std::chrono::steady_clock::now() < deadline)
                    f.run_for(5ms);
            }
            // A slow worker leaves time for progress replies before the
            // changes: they are the only difference allowed.
            replies[on_worker] = without_leading_progress(f.connection->take());
        }
        EXPECT_EQ(replies[1], replies[0]);
        // Equal replies could also be equally incomplete, so the inline run is checked to end with
        // the accept.
        EXPECT_EQ(replies[0].substr(replies[0].size() - accept_reply.size()), accept_reply);
    }
}

// ABORT, or a new message, while the changes are computed: they never reach
// the MTA, and the next message is answered as usual.
TEST(MilterClient, StoppedMessageGetsNoChangesFromTheWorker)
{
    for (const std::string& stop : {frame('A', ""), frame('M', "<c@client.test>\0"s)}) {
        fixture_t f;
        f.client->set_inline_diff_limit(0);
        send_message(f);
        f.engine.script = [](processing_task_data_t& task) {
            task.rule_set.emplace();
            task.message = "Subject: Changed\r\n\r\nnew body\r\n";
        };
        ASSERT_TRUE(f.engine.finish());
        // Fed right after finish(), with no run_for() between, so the stop comes before the loop
        // can deliver the worker's changes.
        f.feed(stop);
        f.run_for(20 * test_period);
        const std::string wire = f.connection->take();
        // The wire need not be empty: a new MAIL gets its own continue, and progress replies may
        // have gone out. So the test looks for the stopped message's frames instead.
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
    // Four more periods would reveal a progress timer left armed, as its reply would follow the
    // accept.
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
    // False shows that ABORT cancelled the processing itself and did not merely hold back its
    // reply.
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
    // Drops the first verdict, so the comparison further down starts with the second message.
    f.connection->take();
    // A new MAIL after the verdict.
    f.feed(message("<c@client.test>", "<d@example.test>", "Second", "two\r\n"));
    ASSERT_TRUE(f.engine.finish());
    // QUIT_NC, then an unknown peer and a new HELO: the address of the
    // earlier IP CONNECT stays.
    f.feed(frame('K', "") + connect_unknown + frame('H', "other.test\0"s) +
           message("<e@client.test>", "<f@example.test>", "Third", "three\r\n"));
    ASSERT_TRUE(f.engine.finish());
    // The two single continues belong to CONNECT and HELO. QUIT_NC adds nothing to the sequence,
    // as it gets no reply.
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
    // The new MAIL has not reached its end of body, so there is no processing left to finish.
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
        // The client may have released its delegate once it stopped, hence the check on the weak
        // pointer. Neither this end of file nor the direct stop() below may report a second stop.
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
        // One error line in total, which the next check shows to be the one with the end-of-file
        // text; the abandoned processing logs no error of its own.
        EXPECT_EQ(log.count(cf_log_t::Error, "Milter client("), 1u);
        EXPECT_EQ(log.count(cf_log_t::Error, boost::system::error_code(boost::asio::error::eof).message()), 1u);
        EXPECT_FALSE(f.engine.finish());
        f.run_for(4 * test_period);
        EXPECT_EQ(f.connection->take(), "");
    }
}

} // namespace
} // namespace qd::milter
