/*
 * Tests the endpoint at two levels. First a fake connection is driven by hand, so a test decides
 * when bytes arrive, when input ends and when the reply counts as sent, and a recording client
 * shows what the endpoint passed on. Then the same protocol runs over real TCP and local sockets,
 * with a blocking peer on its own thread and the endpoint on the test's io_context. In both, the
 * reply bytes, the calls into the client and the final stop reason are compared.
 */
#include "frontends/rspamd/endpoint.h"

#include "frontends/request_head/test_listener.h"
#include "net/test_log_capture.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qd::rspamd {
namespace {

using namespace std::string_literals;
using frontends::testing::fake_connection_t;
using net::testing::log_capture_t;

// Records the calls; `on_request_hook` may answer at once.
class recording_client_t final : public ipc_t::delegate_t {
public:
    // Calls are kept as text in arrival order, so one comparison covers their content, their order
    // and the absence of further calls.
    std::vector<std::string> calls;
    std::function<void(ReplyType, const std::string&)> on_request_hook;

    void on_stop(const boost::system::error_code& reason) override { calls.push_back("stop " + reason.message()); }
    void on_address(const std::string& text) override { calls.push_back("address " + text); }
    void on_helo(const std::string& text) override { calls.push_back("helo " + text); }
    void on_from(const std::string& text) override { calls.push_back("from " + text); }
    void on_rcpt(const std::string& text) override { calls.push_back("rcpt " + text); }
    void on_request(ReplyType type, std::string& message) override
    {
        calls.push_back("request " + ReplyType_Name(type) + " [" + message + "]");
        if (on_request_hook)
            on_request_hook(type, message);
    }
};

// The endpoint keeps the client weakly, so the fixture's pointer is what keeps the client alive.
// `connection` is declared before `ipc` because the endpoint is built from it; `client` is ready
// by the time the constructor body starts the endpoint.
struct fixture_t {
    std::shared_ptr<fake_connection_t> connection = std::make_shared<fake_connection_t>();
    std::shared_ptr<ipc_t> ipc;
    std::shared_ptr<recording_client_t> client = std::make_shared<recording_client_t>();

    explicit fixture_t(const protocol_limits_t& limits = {}) : ipc(std::make_shared<ipc_t>(connection, limits))
    {
        ipc->start(client);
    }
};

const std::string mail = "Subject: hi\r\n\r\nbody\r\n";

std::string request(const std::string& command, const std::string& message, const std::string& envelope = "")
{
    // The length is taken from `message`, so a complete request always announces its true size;
    // tests that need an unfinished one cut the result. `envelope` must end in a line break or be
    // empty.
    return command + " RSPAMC/1.3\r\n" + envelope + "Content-length: " + std::to_string(message.size()) + "\r\n\r\n" +
           message;
}

const std::string envelope = "IP: 192.0.2.7\r\nHelo: client.test\r\nFrom: <a@client.test>\r\nRecipient-Number: 2\r\n"
                             "Rcpt: <b@example.test>\r\nRcpt: c@example.test\r\n";
// What the envelope above must cause: five calls for its six lines, as Recipient-Number is not
// passed on.
const std::vector<std::string> envelope_calls = {"address 192.0.2.7", "helo client.test", "from a@client.test",
                                                 "rcpt b@example.test", "rcpt c@example.test"};

// The reject verdict has no score and is written as 1.000000 / 0.000000 / 0.000000; the ham
// verdict has one and is written as 7.500000 / 1.000000 / 1.000000.
const verdict_t reject_verdict = make_verdict(true, std::nullopt, qz::RuleAction::kReject, "Blocked by policy");
const verdict_t ham_verdict = make_verdict(false, 7.5f, qz::RuleAction::kPass);

// The envelope reaches the client line by line, the request when its last
// byte arrives; the verdict reply, once sent, closes the connection.
TEST(RspamdEndpoint, RequestsAreForwardedAndAnsweredOnce)
{
    // Adds 16 bytes to the 21 of `mail`, so the PROCESS reply must announce 37 for the changed
    // message and 21 for the unchanged one.
    const std::string changed = "X-Scanned: yes\r\n" + mail;
    struct case_t {
        const char* command;
        ReplyType type;
        verdict_t verdict;
        const std::string* changed;
        std::string reply;
    };
    const std::string ham_head = "RSPAMD/1.1 0 EX_OK\r\nMetric: default; false; 7.500000 / 1.000000 / 1.000000\r\n"
                                 "Action: no action\r\n";
    const std::vector<case_t> cases = {
        {"CHECK", REPLY_CHECK, reject_verdict, nullptr,
         "RSPAMD/1.1 0 EX_OK\r\nMetric: default; true; 1.000000 / 0.000000 / 0.000000\r\nAction: reject\r\n"
         "Message: Blocked by policy\r\n"},
        {"SYMBOLS", REPLY_SYMBOLS, ham_verdict, nullptr, ham_head + "Symbol: TAVRI\r\n"},
        // Unchanged: the received message comes back whole.
        {"PROCESS", REPLY_PROCESS, ham_verdict, nullptr,
         ham_head + "Content-length: " + std::to_string(mail.size()) + "\r\n\r\n" + mail},
        {"PROCESS", REPLY_PROCESS, ham_verdict, &changed,
         ham_head + "Content-length: " + std::to_string(changed.size()) + "\r\n\r\n" + changed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        fixture_t f;
        const auto bytes = request(c.command, mail, envelope);
        // All but the last byte: the envelope must already have reached the client, while the
        // request must wait until the announced length is complete.
        f.connection->feed(bytes.substr(0, bytes.size() - 1));
        EXPECT_EQ(f.client->calls, envelope_calls);
        f.connection->feed(bytes.substr(bytes.size() - 1));
        ASSERT_EQ(f.client->calls.size(), envelope_calls.size() + 1);
        EXPECT_EQ(f.client->calls.back(), "request " + ReplyType_Name(c.type) + " [" + mail + "]");
        // The peer may half-close once it has sent its request.
        f.connection->eof();
        EXPECT_EQ(f.connection->closes, 0u);
        // Writing the reply does not close the connection. That waits for sent(), so closing
        // cannot cut off a reply still on its way; the client hears of the stop at that point too.
        EXPECT_TRUE(f.ipc->send_verdict(c.verdict, mail, c.changed));
        EXPECT_EQ(f.connection->wire, c.reply);
        f.connection->sent();
        EXPECT_EQ(f.connection->closes, 1u);
        EXPECT_EQ(f.client->calls.back(), "stop Success");
        // After the stop no peer is named any more.
        EXPECT_EQ(f.ipc->endpoint(), "");
    }
}

TEST(RspamdEndpoint, ChangedMessageUnderCheckOrSymbolsIsRefused)
{
    const std::string changed = "X-Scanned: yes\r\n" + mail;
    for (const char* command : {"CHECK", "SYMBOLS"}) {
        SCOPED_TRACE(command);
        fixture_t f;
        f.connection->feed(request(command, mail));
        // A refused verdict writes nothing and so does not use up the single reply of the
        // connection; send_config_error can still go out after it.
        EXPECT_FALSE(f.ipc->send_verdict(ham_verdict, mail, &changed));
        EXPECT_EQ(f.connection->wire, "");
        f.ipc->send_config_error();
        EXPECT_EQ(f.connection->wire, "RSPAMD/1.1 78 EX_CONFIG\r\n");
    }
}

// PING never reaches the client; malformed, overlong and unfinished requests
// end the conversation; every outcome closes the connection and tells the
// client once.
TEST(RspamdEndpoint, PingAndFailures)
{
    // Small enough for short inputs to cross: the 17-byte message and the Helo line of more than
    // 200 bytes are over a limit, the other inputs are not.
    const protocol_limits_t limits{100, 8, 16};
    struct case_t {
        const char* label;
        std::string input;
        bool eof;
        std::string reply;
        std::vector<std::string> calls;
    };
    const std::vector<case_t> cases = {
        {"ping", "PING RSPAMC/1.3\r\n\r\n", false, "RSPAMD/1.1 0 PONG\r\n", {"stop Success"}},
        {"bad request line", "CHECK SPAMC/1.3\r\n\r\n", false, "", {"stop Protocol violation"}},
        {"byte after the request",
         request("CHECK", "ab") + "\r\n",
         false,
         "",
         {"request REPLY_CHECK [ab]", "stop Protocol violation"}},
        {"end of input inside the message",
         request("CHECK", "abcdef").substr(0, 40),
         true,
         "",
         {"stop Protocol violation"}},
        {"nothing at all", "", true, "", {"stop Protocol violation"}},
        {"announced size past the limit",
         request("PROCESS", std::string(17, 'x')),
         false,
         "RSPAMD/1.1 69 EX_UNAVAILABLE\r\n",
         {"stop Resource limit reached"}},
        {"line past the limit",
         "CHECK RSPAMC/1.3\r\nHelo: " + std::string(200, 'h') + "\r\n\r\n",
         false,
         "RSPAMD/1.1 69 EX_UNAVAILABLE\r\n",
         {"stop Resource limit reached"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fixture_t f(limits);
        // on_data notes that the peer was heard whatever the size, so even the empty input counts.
        // Its end of input is therefore a protocol violation and not the health check, which would
        // stop with success.
        f.connection->feed(c.input);
        if (c.eof)
            f.connection->eof();
        EXPECT_EQ(f.connection->wire, c.reply);
        // Cases without a reply have already stopped inside feed() or eof(). With a reply, the
        // connection stays open and the client hears nothing until sent(). A refusal then stops
        // with the limit error, since the endpoint stored that reason before sending, while PING
        // stops with success.
        if (!c.reply.empty()) {
            EXPECT_EQ(f.connection->closes, 0u);
            EXPECT_TRUE(f.client->calls.empty());
            // Input after the reply is dropped unread.
            f.connection->feed(std::string(1000, 'y'));
            f.connection->sent();
        }
        EXPECT_EQ(f.client->calls, c.calls);
        EXPECT_EQ(f.connection->closes, 1u);
    }
}

TEST(RspamdEndpoint, ConnectionErrorStopsAndLaterRepliesAreDropped)
{
    fixture_t f;
    // Drops the fixture's client and starts again with another, which replaces the weak reference
    // in the endpoint. The calls counted below are those of the second client.
    f.client.reset();
    auto client = std::make_shared<recording_client_t>();
    f.ipc->start(client);
    f.connection->feed(request("CHECK", mail));
    f.connection->error(boost::asio::error::connection_reset);
    EXPECT_EQ(f.connection->closes, 1u);
    ASSERT_EQ(client->calls.size(), 2u);
    // Compared through the message of the same error code, because its wording depends on the
    // system.
    EXPECT_EQ(client->calls[1], "stop " + boost::system::error_code(boost::asio::error::connection_reset).message());
    // The request type is still set, so a reply is built here and then dropped by the stopped
    // endpoint. The further stop() must not reach the client either: notify_stop gave up its
    // reference on the first one, so the count stays at two.
    f.ipc->send_verdict(ham_verdict, mail, nullptr);
    f.ipc->send_pong();
    EXPECT_EQ(f.connection->wire, "");
    f.ipc->stop(qz::make_error_code(qz::EC_OK));
    EXPECT_EQ(client->calls.size(), 2u);
}

TEST(RspamdEndpoint, LogLines)
{
    log_capture_t log;
    {
        // The inner scope destroys the endpoint before the log is read, so that "Destroyed" is
        // among the lines.
        fixture_t f;
        f.connection->feed("PING RSPAMC/1.3\r\nHelo: h\r\n\r\n");
        f.connection->sent();
    }
    std::vector<std::string> texts;
    for (auto text : log.texts(cf_log_t::Debug)) {
        // The prefix holds the object's address, which differs from run to run. It is checked by
        // its start and cut off at the first "): ", leaving text that can be compared.
        ASSERT_EQ(text.rfind("Rspamc ipc(0x", 0), 0u) << text;
        texts.push_back(text.substr(text.find("): ") + 3));
    }
    // The raw input is logged before the parser sees it, and "all data sent" must come before the
    // stop, as the end of sending is what causes it.
    const std::vector<std::string> expected = {
        "Constructed",
        "CLIENT ->: PING RSPAMC/1.3\r\nHelo: h\r\n\r\n",
        "protocol helo: h",
        "protocol command: PING",
        "send data: RSPAMD/1.1 0 PONG\r\n",
        "all data sent",
        "stop: Success",
        "stop down",
        "stop up: Success",
        "Destroyed",
    };
    EXPECT_EQ(texts, expected);
}

// ---------------------------------------------------------------------------
// Over real sockets, TCP and local, with a client of our own that speaks the
// legacy protocol: it writes the request (optionally half-closing after it)
// and reads the reply until the daemon closes the connection.

// Stands in for the rspamd client: the verdict comes from the Subject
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
    // Apart from the constructor because weak_from_this() is empty until a shared_ptr owns the
    // object; starting earlier would leave the endpoint without a client.
    void start() { ipc_->start(weak_from_this()); }

    std::vector<std::string> calls;
    boost::system::error_code stop_reason;

    void on_stop(const boost::system::error_code& reason) override
    {
        stop_reason = reason;
        // The callback is emptied before it runs, so it runs at most once, and it receives its own
        // reference because it removes the client from the set that owns it.
        if (auto callback = std::exchange(on_stopped_, nullptr))
            callback(shared_from_this());
    }
    void on_address(const std::string& text) override { calls.push_back("address " + text); }
    void on_helo(const std::string& text) override { calls.push_back("helo " + text); }
    void on_from(const std::string& text) override { calls.push_back("from " + text); }
    void on_rcpt(const std::string& text) override { calls.push_back("rcpt " + text); }
    void on_request(ReplyType type, std::string& message) override
    {
        calls.push_back("request " + ReplyType_Name(type));
        const auto self = shared_from_this();
        // The message is valid only during this call, so the handler holds a copy, and `self`
        // keeps client and endpoint alive until it runs. Posting also means the answer comes after
        // the parser has returned.
        boost::asio::post(io_, [self, message] { self->answer(message); });
    }

private:
    void answer(const std::string& message)
    {
        if (message.find("Subject: fail") != std::string::npos) {
            ipc_->send_unavailable();
            return;
        }
        const bool spam = message.find("Subject: spam") != std::string::npos;
        // Spam is given as a temporary failure, so the reply must read "soft reject" and carry the
        // text as its Message line.
        const auto verdict =
            make_verdict(spam, std::nullopt, spam ? qz::RuleAction::kTempfail : qz::RuleAction::ACTION_NOT_SET,
                         spam ? "Try later" : "");
        if (message.find("Subject: change") != std::string::npos) {
            const std::string changed = "X-Scanned: yes\r\n" + message;
            // PROCESS can return the changed text. Under CHECK the call gives false with nothing
            // written, and EX_CONFIG goes out in its place.
            if (!ipc_->send_verdict(verdict, message, &changed))
                ipc_->send_config_error();
            return;
        }
        ipc_->send_verdict(verdict, message, nullptr);
    }

    boost::asio::io_context& io_;
    // The client owns the endpoint and the endpoint refers back weakly, so the two do not keep
    // each other alive.
    std::shared_ptr<ipc_t> ipc_;
    std::function<void(std::shared_ptr<scripted_client_t>)> on_stopped_;
};

// Writes `request` in two parts, half-closes when asked, and reads until the
// other side closes. Runs on its own thread with blocking sockets.
template <typename Protocol>
std::string exchange(const typename Protocol::endpoint& endpoint, const std::string& request, bool half_close)
{
    // Needed to construct the socket but never run: the calls below block by themselves.
    boost::asio::io_context io;
    typename Protocol::socket socket(io);
    boost::system::error_code error;
    socket.connect(endpoint, error);
    if (error)
        return "connect error: " + error.message();
    // Write errors are expected where the daemon refuses the request early;
    // what was answered is still read.
    const std::size_t cut = request.size() / 2;
    // Sending in two writes lets the daemon meet a request that is split in the middle.
    boost::asio::write(socket, boost::asio::buffer(request.data(), cut), error);
    if (!error)
        boost::asio::write(socket, boost::asio::buffer(request.data() + cut, request.size() - cut), error);
    // Ends the sending side only, so the reply can still be read.
    if (!error && half_close)
        socket.shutdown(Protocol::socket::shutdown_send, error);
    std::string reply;
    boost::asio::read(socket, boost::asio::dynamic_buffer(reply), error);
    // End of file is the normal way out, as closing the connection marks the end of the reply. Any
    // other error is returned as text in place of the bytes read so far, so a broken connection
    // cannot pass for a short reply.
    return error == boost::asio::error::eof ? reply : "read error: " + error.message();
}

TEST(RspamdEndToEnd, ScriptedClientOverTcpAndLocalSocket)
{
    log_capture_t log;
    // The endpoint logs received data at Debug level, which the message of over 400000 bytes would
    // make very long.
    cf_log_t::level_ = cf_log_t::Warning;
    frontends::testing::temp_dir_t dir;
    boost::asio::io_context io;
    // Owns the running clients: the endpoint refers to its client weakly, so without this set a
    // client would be gone once the accept callback returned. Stopped ones move to `finished`,
    // where their calls and reason can still be read.
    std::set<std::shared_ptr<scripted_client_t>> live;
    std::vector<std::shared_ptr<scripted_client_t>> finished;
    // Captured by reference and read at each accept, so a case can change it before its connection
    // is made. Both happen on this thread, so no lock is needed.
    protocol_limits_t limits;
    frontends::testing::test_listener_t listener(io, dir.path, [&](auto connection) {
        auto client = std::make_shared<scripted_client_t>(io, std::make_shared<ipc_t>(std::move(connection), limits),
                                                          [&](auto c) {
                                                              live.erase(c);
                                                              finished.push_back(c);
                                                          });
        live.insert(client);
        client->start();
    });

    const auto message = [](const std::string& subject) {
        return "From: a@client.test\r\nSubject: " + subject + "\r\n\r\nHello\r\n";
    };
    const std::string ham_head =
        "RSPAMD/1.1 0 EX_OK\r\nMetric: default; false; 0.000000 / 1.000000 / 1.000000\r\nAction: no action\r\n";
    const std::string spam_head = "RSPAMD/1.1 0 EX_OK\r\nMetric: default; true; 1.000000 / 0.000000 / 0.000000\r\n"
                                  "Action: soft reject\r\nMessage: Try later\r\n";
    // 47 bytes become 63, the length the PROCESS reply must announce.
    const std::string changed = "X-Scanned: yes\r\n" + message("change");
    // Far more than the socket buffers hold.
    const std::string big = message("big") + std::string(400000, 'x');
    struct case_t {
        const char* label;
        std::string request;
        bool half_close;
        std::string reply;
        std::vector<std::string> calls;
        qz::ErrorCode stop = qz::EC_OK;
        std::uint32_t max_message_size = default_max_message_size;
    };
    // The unfinished request is cut at 30 bytes, 12 into the length line, so no length is ever
    // known. The big message has 400044 bytes against a limit of 65536 and is refused before the
    // client hears of a request, which is why its list of calls is empty.
    const std::vector<case_t> cases = {
        {"check ham with envelope", request("CHECK", message("hello"), envelope), false, ham_head,
         [] {
             auto calls = envelope_calls;
             calls.push_back("request REPLY_CHECK");
             return calls;
         }()},
        {"check spam, half-closed", request("CHECK", message("spam")), true, spam_head, {"request REPLY_CHECK"}},
        {"symbols",
         request("SYMBOLS", message("spam")),
         false,
         spam_head + "Symbol: TAVRI\r\n",
         {"request REPLY_SYMBOLS"}},
        {"process unchanged",
         request("PROCESS", message("hello")),
         false,
         ham_head + "Content-length: " + std::to_string(message("hello").size()) + "\r\n\r\n" + message("hello"),
         {"request REPLY_PROCESS"}},
        {"process changed",
         request("PROCESS", message("change")),
         true,
         ham_head + "Content-length: " + std::to_string(changed.size()) + "\r\n\r\n" + changed,
         {"request REPLY_PROCESS"}},
        {"changed under check",
         request("CHECK", message("change")),
         false,
         "RSPAMD/1.1 78 EX_CONFIG\r\n",
         {"request REPLY_CHECK"}},
        {"processing error",
         request("CHECK", message("fail")),
         false,
         "RSPAMD/1.1 69 EX_UNAVAILABLE\r\n",
         {"request REPLY_CHECK"}},
        {"ping", "PING RSPAMC/1.3\r\n\r\n", false, "RSPAMD/1.1 0 PONG\r\n", {}},
        {"malformed", "HELLO RSPAMC/1.3\r\n\r\n", false, "", {}, qz::EC_PROTOCOL_VIOLATION},
        {"unfinished, half-closed",
         request("CHECK", message("hello")).substr(0, 30),
         true,
         "",
         {},
         qz::EC_PROTOCOL_VIOLATION},
        // Read to its end and refused: the peer, done sending, gets the reply.
        {"message past the limit",
         request("CHECK", big),
         false,
         "RSPAMD/1.1 69 EX_UNAVAILABLE\r\n",
         {},
         qz::EC_LIMIT_REACHED,
         65536},
    };
    // The cases run once for each kind of socket. A failed ASSERT leaves this lambda only, so the
    // other run still takes place.
    const auto run = [&](auto&& exchange_fn) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.label);
            finished.clear();
            limits.max_message_size = c.max_message_size;
            // The peer blocks, so it needs a thread of its own while this one runs the daemon's
            // handlers.
            auto reply = std::async(std::launch::async, [&] { return exchange_fn(c.request, c.half_close); });
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            // The io_context runs in short slices so that the loop notices soon when the peer is
            // done. The deadline turns a connection that never closes into a failure of the check
            // below.
            while (reply.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
                   std::chrono::steady_clock::now() < deadline) {
                // Once run_for has run out of work the context counts as stopped and would return
                // at once without this.
                io.restart();
                io.run_for(std::chrono::milliseconds(2));
            }
            // The peer can see the close before the last handlers here have run. This lets those
            // that are ready finish before the client's record is checked.
            io.restart();
            io.poll();
            ASSERT_EQ(reply.wait_for(std::chrono::seconds(0)), std::future_status::ready);
            auto bytes = reply.get();
            // Closed without a reply while the client still writes the
            // second half of its request: its write meets a closed socket
            // and TCP answers with a reset, which its read then reports.
            if (c.reply.empty() && bytes == "read error: Connection reset by peer")
                bytes.clear();
            if (c.reply != "?") {
                EXPECT_EQ(bytes, c.reply);
            }
            // One connection was made, so exactly one client must have been told to stop.
            ASSERT_EQ(finished.size(), 1u);
            EXPECT_EQ(finished[0]->calls, c.calls);
            EXPECT_EQ(finished[0]->stop_reason, qz::make_error_code(c.stop));
        }
    };
    using tcp = boost::asio::ip::tcp;
    using local = boost::asio::local::stream_protocol;
    // The loopback address and the listener's port serve TCP; the local run uses the socket path
    // in the temporary directory.
    run([&](const std::string& request, bool half_close) {
        return exchange<tcp>(tcp::endpoint(boost::asio::ip::address_v4::loopback(), listener.port()), request,
                             half_close);
    });
    run([&](const std::string& request, bool half_close) {
        return exchange<local>(local::endpoint(listener.path()), request, half_close);
    });
    // A client that was never told to stop would still be in the set.
    EXPECT_TRUE(live.empty());
}

} // namespace
} // namespace qd::rspamd
