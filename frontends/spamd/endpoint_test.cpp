/*
 * Checks how the spamd endpoint turns received bytes into client calls and replies, first against
 * a fake connection and then with the real spamc program. The unit tests play the network by hand:
 * `feed` delivers bytes, `eof` marks the half-close, and `sent` reports that the reply has gone
 * out. That order matters, because a verdict command is reported only at `eof` and an answered
 * connection closes only after `sent`. After the steps they compare the bytes on the wire, the
 * number of closes and the client's recorded calls. The last test runs spamc over TCP and a local
 * socket, with a scripted client that answers from the io_context.
 */
#include "frontends/spamd/endpoint.h"

#include "frontends/request_head/test_listener.h"
#include "net/test_log_capture.h"

#include "framework/error.h"

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace qd::spamd {
namespace {

using namespace std::string_literals;
using frontends::testing::fake_connection_t;
using net::testing::log_capture_t;

// Records the calls; `on_request_hook` may answer at once.
class recording_client_t final : public ipc_t::delegate_t {
public:
    // One line of text per call, in order, so comparing the whole vector also catches a duplicate
    // or misplaced call.
    std::vector<std::string> calls;
    std::function<void(ReplyType, const std::string&)> on_request_hook;
    // Runs inside `on_stop`, which lets a test drop its endpoint reference while the endpoint is
    // still making the call.
    std::function<void()> on_stop_hook;

    void on_request(ReplyType type, std::string& message) override
    {
        calls.push_back("request " + ReplyType_Name(type) + " [" + message + "]");
        // The call is recorded before the hook runs, so if the hook's answer leads to a stop, the
        // two entries still appear in the order they happened.
        if (on_request_hook)
            on_request_hook(type, message);
    }
    void on_stop(const boost::system::error_code& reason) override
    {
        calls.push_back("stop " + reason.message());
        if (on_stop_hook)
            on_stop_hook();
    }
};

// An endpoint already started on a fake connection. `connection` is declared before `ipc` because
// the constructor's initializer passes it on, and `start` waits for the body, when `client` exists
// too. The endpoint refers to its client only weakly, so `client` here is the owner and resetting
// it makes the client disappear.
struct fixture_t {
    std::shared_ptr<fake_connection_t> connection = std::make_shared<fake_connection_t>();
    std::shared_ptr<ipc_t> ipc;
    std::shared_ptr<recording_client_t> client = std::make_shared<recording_client_t>();

    explicit fixture_t(const protocol_limits_t& limits = {}) : ipc(std::make_shared<ipc_t>(connection, limits))
    {
        ipc->start(client);
    }
};

// Builds a request whose announced size matches its message. For CHECK with the 29-byte `mail` the
// head takes 17 + 9 + 20 + 2 = 48 bytes, 77 in all; tests that cut a request short count on this
// layout.
std::string request(const std::string& command, const std::string& message)
{
    return command + " SPAMC/1.5\r\nUser: u\r\nContent-length: " + std::to_string(message.size()) + "\r\n\r\n" +
           message;
}

// 29 bytes: 21 of header fields, 2 for the empty line and 6 of body. A HEADERS reply carries the
// first 23, which is where its expected "Content-length: 23" comes from.
const std::string mail = "Subject: hi\r\nX-A: 1\r\n\r\nbody\r\n";
const verdict_t spam_verdict = make_verdict(true, 7.5f, "Blocked by policy");
const verdict_t ham_verdict = make_verdict(false, std::nullopt);

// Each verdict command reaches the client only at end of input, and the
// verdict reply, once written and sent, closes the connection and ends the
// conversation with success.
TEST(SpamdEndpoint, VerdictCommandsAreForwardedAtEofAndAnsweredOnce)
{
    struct case_t {
        const char* command;
        ReplyType type;
        verdict_t verdict;
        std::string reply;
    };
    const std::string spam_head = "SPAMD/1.5 0 EX_OK\r\nSpam: true ; 7.50 / 0.00\r\nMessage: Blocked by policy\r\n";
    const std::string ham_head = "SPAMD/1.5 0 EX_OK\r\nSpam: false ; 0.00 / 1.00\r\n";
    const std::vector<case_t> cases = {
        {"CHECK", REPLY_CHECK, spam_verdict, check_reply(spam_verdict)},
        {"SYMBOLS", REPLY_SYMBOLS, ham_verdict, symbols_reply(ham_verdict)},
        {"REPORT", REPLY_REPORT, ham_verdict, ham_head + "Content-length: 22\r\n\r\nThe message is clean\r\n"},
        {"REPORT_IFSPAM", REPLY_REPORT_IFSPAM, ham_verdict, ham_head + "Content-length: 0\r\n\r\n"},
        // Unchanged: the whole received message comes back.
        {"PROCESS", REPLY_PROCESS, spam_verdict,
         spam_head + "Content-length: " + std::to_string(mail.size()) + "\r\n\r\n" + mail},
        {"HEADERS", REPLY_HEADERS, ham_verdict, ham_head + "Content-length: 23\r\n\r\nSubject: hi\r\nX-A: 1\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        fixture_t f;
        const verdict_t verdict = c.verdict;
        // Answers from within `on_request`, so the reply is produced while `eof` is still on the
        // stack. The lambda holds `f` by reference, not through a shared pointer, and so adds no
        // ownership cycle through the client that stores it.
        f.client->on_request_hook = [&](ReplyType, const std::string&) {
            EXPECT_TRUE(f.ipc->send_verdict(verdict, mail, nullptr));
        };
        const auto bytes = request(c.command, mail);
        // Ten bytes end inside the request line ("CHECK SPAM", or "REPORT_IFS" within the command
        // word), so the parser has to keep its position between chunks.
        f.connection->feed(bytes.substr(0, 10));
        f.connection->feed(bytes.substr(10));
        // The announced message is complete by now, but the parser reports a command only from
        // `finish`, at the end of input.
        EXPECT_TRUE(f.client->calls.empty());
        f.connection->eof();
        // Compared before `sent`, since the stop call is added only then.
        EXPECT_EQ(f.client->calls, std::vector<std::string>{"request " + ReplyType_Name(c.type) + " [" + mail + "]"});
        EXPECT_EQ(f.ipc->request_type(), c.type);
        EXPECT_EQ(f.connection->wire, c.reply);
        // Closing before the write completes could cut off the reply, so the connection must still
        // be open here.
        EXPECT_EQ(f.connection->closes, 0u);
        f.connection->sent();
        EXPECT_EQ(f.connection->closes, 1u);
        EXPECT_EQ(f.client->calls.back(), "stop Success");
        EXPECT_EQ(f.ipc->endpoint(), "");
    }
}

// No hook is set, so the request stays unanswered after `eof` and the test replies itself. A
// changed message is accepted for PROCESS, and for HEADERS only while the body stays the same: the
// added line is 16 bytes, so the content grows from 29 to 45 for PROCESS and from 23 to 39 for
// HEADERS.
TEST(SpamdEndpoint, ChangedMessages)
{
    const std::string changed = "Subject: hi\r\nX-Scanned: yes\r\nX-A: 1\r\n\r\nbody\r\n";
    const std::string repacked = "Subject: hi\r\n\r\nother body\r\n";
    struct case_t {
        const char* command;
        // Passed straight to `send_verdict`, where a null pointer, as in the other tests, means
        // the message was not changed.
        const std::string* changed;
        std::optional<std::string> content; // none: send_verdict refuses
    };
    const std::vector<case_t> cases = {
        {"PROCESS", &changed, changed},
        {"HEADERS", &changed, "Subject: hi\r\nX-Scanned: yes\r\nX-A: 1\r\n\r\n"},
        // spamc would splice the old body under the new header fields.
        {"HEADERS", &repacked, std::nullopt},
        {"CHECK", &changed, std::nullopt},
        {"REPORT", &changed, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + *c.changed);
        fixture_t f;
        f.connection->feed(request(c.command, mail));
        f.connection->eof();
        const bool sent = f.ipc->send_verdict(ham_verdict, mail, c.changed);
        EXPECT_EQ(sent, c.content.has_value());
        if (c.content) {
            const std::string head = "SPAMD/1.5 0 EX_OK\r\nSpam: false ; 0.00 / 1.00\r\nContent-length: ";
            EXPECT_EQ(f.connection->wire, head + std::to_string(c.content->size()) + "\r\n\r\n" + *c.content);
        } else {
            EXPECT_EQ(f.connection->wire, "");
            // A refused verdict writes nothing and does not use up the connection's single reply,
            // so the caller can still send an error in its place.
            f.ipc->send_config_error();
            EXPECT_EQ(f.connection->wire, "SPAMD/1.5 78 EX_CONFIG\r\n");
        }
    }
}

// PING, TELL and SKIP never reach the client; malformed requests and a
// request that never ended get no reply; every outcome closes the
// connection and tells the client once.
TEST(SpamdEndpoint, CommandsHandledByTheEndpointAndFailures)
{
    struct case_t {
        const char* label;
        std::string input;
        std::string reply;
        std::string stop; // the client's one call
    };
    // The cut request keeps the 48 head bytes and 12 of the 29 announced, so `finish` finds the
    // sizes unequal. The bad request line names SPAMD where the parser expects SPAMC, and empty
    // input fails because the head never ended. TELL stops with success although its reply is an
    // error, because the exchange itself ran to its end.
    const std::vector<case_t> cases = {
        {"ping", "PING SPAMC/1.5\r\n\r\n", "SPAMD/1.5 0 PONG\r\n", "stop Success"},
        {"tell", request("TELL", mail), "SPAMD/1.5 69 EX_UNAVAILABLE\r\n", "stop Success"},
        {"skip", "SKIP SPAMC/1.5\r\n\r\n", "", "stop Operation canceled"},
        {"bad request line", "CHECK SPAMD/1.5\r\n\r\n", "", "stop Protocol violation"},
        {"message cut short", request("CHECK", mail).substr(0, 60), "", "stop Protocol violation"},
        {"nothing at all", "", "", "stop Protocol violation"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fixture_t f;
        f.connection->feed(c.input);
        f.connection->eof();
        EXPECT_EQ(f.connection->wire, c.reply);
        // With a reply the stop waits for the write to complete; without one the connection is
        // already closed when `eof` returns.
        if (!c.reply.empty()) {
            EXPECT_TRUE(f.client->calls.empty());
            f.connection->sent();
        }
        EXPECT_EQ(f.client->calls, std::vector<std::string>{c.stop});
        EXPECT_EQ(f.connection->closes, 1u);
    }
}

// A request past a limit is refused with EX_UNAVAILABLE, but only once spamc
// has sent everything (it reads nothing before), and nothing of it is kept.
TEST(SpamdEndpoint, RequestPastALimitIsAnsweredAtEofWithExUnavailable)
{
    // At most 100 characters a line, 4 header lines and 16 message bytes. Each input below breaks
    // one of them: 17 bytes announced, a "User" value of 200 characters, and 5 header lines.
    const protocol_limits_t limits{100, 4, 16};
    const std::vector<std::pair<const char*, std::string>> inputs = {
        {"announced size", request("PROCESS", std::string(17, 'x'))},
        {"line length", "CHECK SPAMC/1.5\r\nUser: " + std::string(200, 'u') + "\r\n\r\n"},
        {"header count", "CHECK SPAMC/1.5\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\nE: 5\r\n\r\n"},
    };
    for (const auto& [label, input] : inputs) {
        SCOPED_TRACE(label);
        fixture_t f(limits);
        f.connection->feed(input);
        // The parser has already failed and ignores these bytes, yet the endpoint must neither
        // answer nor close while spamc may still be writing.
        f.connection->feed(std::string(1000, 'y'));
        EXPECT_EQ(f.connection->wire, "");
        EXPECT_EQ(f.connection->closes, 0u);
        f.connection->eof();
        EXPECT_EQ(f.connection->wire, "SPAMD/1.5 69 EX_UNAVAILABLE\r\n");
        f.connection->sent();
        // The reason tells a limit apart from TELL, which gets the same reply on the wire but
        // stops with success.
        EXPECT_EQ(f.client->calls, std::vector<std::string>{"stop Resource limit reached"});
        EXPECT_EQ(f.connection->closes, 1u);
    }
}

// The connection breaks between the request and its verdict. The client then has two calls, the
// request and the stop, and neither a late verdict nor another `stop` may add a third.
TEST(SpamdEndpoint, ConnectionErrorStopsAndLaterRepliesAreDropped)
{
    fixture_t f;
    f.connection->feed(request("CHECK", mail));
    f.connection->eof();
    f.connection->error(boost::asio::error::connection_reset);
    EXPECT_EQ(f.connection->closes, 1u);
    ASSERT_EQ(f.client->calls.size(), 2u);
    // The system words this message, so the expected text is built from the error code rather than
    // spelled out.
    EXPECT_EQ(f.client->calls[1], "stop " + boost::system::error_code(boost::asio::error::connection_reset).message());
    // The completion that comes late finds no connection.
    EXPECT_TRUE(f.ipc->send_verdict(ham_verdict, mail, nullptr));
    EXPECT_EQ(f.connection->wire, "");
    // Stopping again is harmless: the client has been told once, and the first reason stands.
    f.ipc->stop(qz::make_error_code(qz::EC_OK));
    EXPECT_EQ(f.client->calls.size(), 2u);
}

// The first reply wins. The verdict comes before `sent`, while the connection is still open, and
// must not be appended to the error already written.
TEST(SpamdEndpoint, OneReplyPerConnection)
{
    fixture_t f;
    f.connection->feed(request("CHECK", mail));
    f.connection->eof();
    f.ipc->send_unavailable();
    f.ipc->send_verdict(spam_verdict, mail, nullptr);
    EXPECT_EQ(f.connection->wire, "SPAMD/1.5 69 EX_UNAVAILABLE\r\n");
}

TEST(SpamdEndpoint, ClientGoneOrDroppingTheEndpoint)
{
    {
        // No client: verdict commands go nowhere, PING is still answered.
        fixture_t f;
        f.client.reset();
        f.connection->feed(request("CHECK", mail));
        f.connection->eof();
        EXPECT_EQ(f.connection->wire, "");
        fixture_t g;
        g.client.reset();
        g.connection->feed("PING SPAMC/1.5\r\n\r\n");
        g.connection->eof();
        EXPECT_EQ(g.connection->wire, "SPAMD/1.5 0 PONG\r\n");
        g.connection->sent();
        EXPECT_EQ(g.connection->closes, 1u);
    }
    {
        // The client lets go of the endpoint while being told it stopped,
        // as the server's set does; the endpoint outlives the call.
        auto connection = std::make_shared<fake_connection_t>();
        auto ipc = std::make_shared<ipc_t>(connection);
        auto client = std::make_shared<recording_client_t>();
        std::weak_ptr<ipc_t> weak = ipc;
        // Captures `ipc` by reference, so the hook is not an owner itself and the reset gives up
        // the test's only strong reference.
        client->on_stop_hook = [&] { ipc.reset(); };
        ipc->start(client);
        connection->feed("SKIP SPAMC/1.5\r\n\r\n");
        connection->eof();
        // Shows that nothing, the connection included, still holds the endpoint once the call has
        // unwound.
        EXPECT_TRUE(weak.expired());
        EXPECT_EQ(client->calls, std::vector<std::string>{"stop Operation canceled"});
    }
}

// Pins the Debug lines of one PING conversation, both text and order. The inner scope ends the
// fixture before the lines are read, so that "Destroyed" is among them.
TEST(SpamdEndpoint, LogLines)
{
    log_capture_t log;
    {
        fixture_t f;
        f.connection->feed("PING SPAMC/1.5\r\n\r\n");
        f.connection->eof();
        f.connection->sent();
    }
    std::vector<std::string> texts;
    for (auto text : log.texts(cf_log_t::Debug)) {
        // Cuts off the "Spamc ipc(0x...): " prefix, whose address differs from run to run.
        const auto prefix_end = text.find("): ");
        ASSERT_EQ(text.rfind("Spamc ipc(0x", 0), 0u) << text;
        texts.push_back(text.substr(prefix_end + 3));
    }
    const std::vector<std::string> expected = {
        "Constructed",
        "CLIENT ->: PING SPAMC/1.5\r\n\r\n",
        "EOF",
        "protocol command: PING",
        "send data: SPAMD/1.5 0 PONG\r\n",
        "all data sent",
        "stop: Success",
        "stop down",
        "stop up: Success",
        "Destroyed",
    };
    EXPECT_EQ(texts, expected);
}

// ---------------------------------------------------------------------------
// End to end with SpamAssassin's spamc, over TCP and a local socket.

const char* const spamc_path = "/usr/bin/spamc";

// Stands in for the spamd client: the verdict comes from the Subject
// ("spam", "fail" for a processing error, "change" for a message the rules
// changed, anything else clean), answered from a posted handler as the rules
// engine's completion would be.
class scripted_client_t final : public ipc_t::delegate_t, public std::enable_shared_from_this<scripted_client_t> {
public:
    scripted_client_t(boost::asio::io_context& io, std::shared_ptr<ipc_t> ipc,
                      std::function<void(std::shared_ptr<scripted_client_t>)> on_stopped)
        : io_(io), ipc_(std::move(ipc)), on_stopped_(std::move(on_stopped))
    {
    }
    // Separate from the constructor because `weak_from_this` is empty until a shared pointer owns
    // the object.
    void start() { ipc_->start(weak_from_this()); }

    std::vector<ReplyType> requests;
    boost::system::error_code stop_reason;

    void on_request(ReplyType type, std::string& message) override
    {
        requests.push_back(type);
        const auto self = shared_from_this();
        // The text is copied because the parser drops it when `on_request` returns, while the
        // answer runs later. `self` keeps this client, and through it the endpoint, alive until
        // then.
        boost::asio::post(io_, [self, message] { self->answer(message); });
    }
    void on_stop(const boost::system::error_code& reason) override
    {
        stop_reason = reason;
        // Clears the member before calling, so the callback runs at most once. The callback
        // removes this client from the owning set, and the shared pointer passed to it keeps the
        // object alive meanwhile.
        if (auto callback = std::exchange(on_stopped_, nullptr))
            callback(shared_from_this());
    }

private:
    void answer(const std::string& message)
    {
        if (message.find("Subject: fail") != std::string::npos) {
            ipc_->send_unavailable();
            return;
        }
        const bool spam = message.find("Subject: spam") != std::string::npos;
        const verdict_t verdict = make_verdict(spam, spam ? std::optional<float>(7.5f) : std::nullopt);
        if (message.find("Subject: change") != std::string::npos) {
            // Only a header line is put in front and the body is untouched, so HEADERS accepts the
            // change. CHECK refuses it, which leads to the configuration error.
            const std::string changed = "X-Scanned: yes\r\n" + message;
            if (!ipc_->send_verdict(verdict, message, &changed))
                ipc_->send_config_error();
            return;
        }
        ipc_->send_verdict(verdict, message, nullptr);
    }

    boost::asio::io_context& io_;
    // Owning, while the endpoint knows the client only weakly, so the two form no cycle.
    std::shared_ptr<ipc_t> ipc_;
    std::function<void(std::shared_ptr<scripted_client_t>)> on_stopped_;
};

std::string message_with(const std::string& subject)
{
    return "From: a@client.test\r\nTo: b@example.test\r\nSubject: " + subject + "\r\n\r\nHello\r\nWorld\r\n";
}

TEST(SpamdEndToEnd, SpamcOverTcpAndLocalSocket)
{
    if (::access(spamc_path, X_OK) != 0)
        GTEST_SKIP() << "spamc is not installed";
    log_capture_t log;
    cf_log_t::level_ = cf_log_t::Warning;
    frontends::testing::temp_dir_t dir;
    boost::asio::io_context io;
    // Owns the clients of running connections; a stopped one moves to `finished`, where its reason
    // and requests can still be read. Both are declared before the listener, whose callback refers
    // to them, and so outlive it.
    std::set<std::shared_ptr<scripted_client_t>> live;
    std::vector<std::shared_ptr<scripted_client_t>> finished;
    // Captured by reference and read for each new connection, so a case can change the size limit
    // without a new listener.
    protocol_limits_t limits;
    frontends::testing::test_listener_t listener(io, dir.path, [&](auto connection) {
        auto client = std::make_shared<scripted_client_t>(io, std::make_shared<ipc_t>(std::move(connection), limits),
                                                          [&](auto c) {
                                                              live.erase(c);
                                                              finished.push_back(c);
                                                          });
        // Inserted before `start`, so that a stop reported at once would still find the client in
        // the set. After this callback returns the set is what keeps it alive.
        live.insert(client);
        client->start();
    });

    const std::string ham = message_with("hello");
    const std::string spam = message_with("spam");
    const std::string changed = message_with("change");
    struct case_t {
        const char* label;
        std::vector<std::string> flags;
        std::string input;
        int status;
        std::string out;
        std::optional<ReplyType> type; // none: answered by the endpoint
        // Cases that leave out the last two fields run with the default limit and expect a
        // successful stop. The last one allows 65536 bytes against a message of over 400000, and
        // its "-s 1000000" keeps spamc's own size cap from deciding first.
        std::uint32_t max_message_size = default_max_message_size;
        qz::ErrorCode stop = qz::EC_OK;
    };
    // Far more than the socket buffers hold: a reply before spamc finished
    // sending would be lost to a connection reset.
    const std::string big = message_with("big") + std::string(400000, 'x') + "\r\n";
    // spamc exits 1 for spam only under -c; an error reply makes spamc -x
    // exit 74 (EX_IOERR), printing "0/0" under -c; -K prints the status line
    // without its text.
    const std::vector<case_t> cases = {
        {"check ham", {"-c"}, ham, 0, "0.0/1.0\n", REPLY_CHECK},
        {"check spam", {"-c"}, spam, 1, "7.5/0.0\n", REPLY_CHECK},
        {"symbols", {"-y"}, spam, 0, "TAVRI_SYMBOL", REPLY_SYMBOLS},
        {"report ham", {"-R"}, ham, 0, "0.0/1.0\nThe message is clean\r\n", REPLY_REPORT},
        {"report spam", {"-R"}, spam, 0, "7.5/0.0\nThe message is recognized as malicious\r\n", REPLY_REPORT},
        {"report if spam, ham", {"-r"}, ham, 0, "", REPLY_REPORT_IFSPAM},
        {"report if spam, spam",
         {"-r"},
         spam,
         0,
         "7.5/0.0\nThe message is recognized as malicious\r\n",
         REPLY_REPORT_IFSPAM},
        {"process unchanged", {}, spam, 0, spam, REPLY_PROCESS},
        {"process changed", {}, changed, 0, "X-Scanned: yes\r\n" + changed, REPLY_PROCESS},
        {"headers unchanged", {"--headers"}, ham, 0, ham, REPLY_HEADERS},
        {"headers changed", {"--headers"}, changed, 0, "X-Scanned: yes\r\n" + changed, REPLY_HEADERS},
        {"ping", {"-K"}, "", 0, "SPAMD/1.5 0\n", std::nullopt},
        {"processing error", {"-c"}, message_with("fail"), 74, "0/0\n", REPLY_CHECK},
        {"processing error, process", {}, message_with("fail"), 74, "", REPLY_PROCESS},
        {"config error on check", {"-c"}, changed, 74, "0/0\n", REPLY_CHECK},
        {"message past the limit",
         {"-c", "-s", "1000000"},
         big,
         74,
         "0/0\n",
         std::nullopt,
         65536,
         qz::EC_LIMIT_REACHED},
    };
    const std::vector<std::vector<std::string>> targets = {
        {"-d", "127.0.0.1", "-p", std::to_string(listener.port())},
        {"-U", listener.path()},
    };
    for (const auto& target : targets) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.label) + " via " + target[1]);
            // Drops the previous case's client, so the count checked below belongs to this run
            // alone.
            finished.clear();
            limits.max_message_size = c.max_message_size;
            // "-x" makes spamc report a failure through its exit status instead of passing the
            // mail on unchanged, and "-l" sends its diagnostics to stderr, which the checks print
            // on a mismatch.
            std::vector<std::string> args = {spamc_path, "-x", "-l"};
            args.insert(args.end(), target.begin(), target.end());
            args.insert(args.end(), c.flags.begin(), c.flags.end());
            // Gets `io` because the test body does not run it anywhere itself, yet the listener
            // and the posted answers need it while spamc waits for its reply.
            const auto result = frontends::testing::run_program(io, dir.path, args, c.input);
            EXPECT_EQ(result.status, c.status) << result.err;
            EXPECT_EQ(result.out, c.out) << result.err;
            ASSERT_EQ(finished.size(), 1u);
            // Success also where spamc exits 74 for a processing or configuration error: the
            // endpoint delivered that reply in full. Only the size limit gives another reason.
            EXPECT_EQ(finished[0]->stop_reason, qz::make_error_code(c.stop));
            if (c.type)
                EXPECT_EQ(finished[0]->requests, std::vector<ReplyType>{*c.type});
            else
                EXPECT_TRUE(finished[0]->requests.empty());
        }
    }
    // Each client left the set through its stop callback, so no connection is still open after the
    // last case.
    EXPECT_TRUE(live.empty());
    EXPECT_TRUE(log.texts(cf_log_t::Error).empty()) << log.texts(cf_log_t::Error).front();
}

} // namespace
} // namespace qd::spamd
