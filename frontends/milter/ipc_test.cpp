/*
 * Feeds milter frames to the endpoint and compares four results: the calls the client receives,
 * the bytes written back, the state reached and the lines logged. In most tests a fixture joins an
 * endpoint to a connection that records its output in `wire` and to a client that answers inside
 * each call, so a whole session runs synchronously within `feed`. Sessions are built by joining
 * the shared frame constants, and expected replies by joining reply frames in the same order. The
 * last test swaps the recording connection for a real local socket pair, to count socket writes.
 */
#include "frontends/milter/ipc.h"
#include "frontends/milter/codes.h"

#include "frontends/milter/reply_text.h"
#include "frontends/milter/test_frames.h"
#include "net/test_log_capture.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sstream>

namespace qd::milter {
namespace {

using namespace std::string_literals;
using net::testing::log_capture_t;
using testing::frame;

// Records what the endpoint writes; never touches a socket.
class fake_connection_t final : public net::stream::basic_connection_t {
public:
    // Whole frames written since the last `take`, in order.
    std::string wire;
    std::size_t closes = 0;
    bool open = true;
    // Weak, so that the fake does not keep the endpoint alive: the endpoint already owns the
    // connection.
    std::weak_ptr<delegate_t> delegate;

    void start(const std::weak_ptr<delegate_t>& d) override { delegate = d; }
    void close() override
    {
        // Counts every call, even on a closed connection, so a test expecting 1 notices a second
        // close.
        ++closes;
        open = false;
    }
    std::string endpoint() const override { return open ? "fake:25" : "no binding"; }
    void write(const char* data, std::size_t size) override
    {
        if (open)
            wire.append(data, size);
    }
    void write_packet(char command, const char* data, std::size_t size) override
    {
        if (!open)
            return;
        // Adds the length and command byte to each packet, so `wire` can be compared with complete
        // frames and shows where one packet ends and the next begins.
        wire += frame(command, std::string(data, size));
    }
    // Empties `wire` as it returns it, so the next `take` holds only what was written in between;
    // tests call it to discard the negotiation reply.
    std::string take() { return std::exchange(wire, std::string()); }
};

// Stands in for the milter client: records each call and answers the
// envelope, header and body steps with continue; `on_eob` gives the verdict.
class scripted_client_t final : public ipc_t::delegate_t {
public:
    std::vector<std::string> calls;
    // The client owns the endpoint, while the endpoint holds the client only weakly, so the two
    // form no ownership cycle.
    std::shared_ptr<ipc_t> ipc;
    // Accepts at once by default. Tests that need the time between the end of the body and the
    // verdict put an empty function here and send the reply themselves.
    std::function<void(ipc_t&)> on_eob = [](ipc_t& ipc) { ipc.send_accept(); };

    void connect(const qz::AnySocket& peer) override
    {
        calls.push_back(peer.has_ip() ? "connect(" + peer.ip().address() + ":" + std::to_string(peer.ip().port()) + ")"
                                      : "connect(local " + peer.local() + ")");
        ipc->send_continue();
    }
    void helo(std::string_view name) override { answer("helo(" + std::string(name) + ")"); }
    void mail(std::string_view sender) override { answer("mail(" + std::string(sender) + ")"); }
    void rcpt(std::string_view recipient) override { answer("rcpt(" + std::string(recipient) + ")"); }
    void header(std::string_view name, std::string_view value) override
    {
        answer("header(" + std::string(name) + ": " + std::string(value) + ")");
    }
    void eoh() override { answer("eoh"); }
    void body(std::string_view chunk) override { answer("body(" + std::string(chunk) + ")"); }
    void eob(std::string_view chunk) override
    {
        calls.push_back("eob(" + std::string(chunk) + ")");
        on_eob(*ipc);
    }
    void reset() override { calls.push_back("reset"); }
    void reset_envelope() override { calls.push_back("reset_envelope"); }
    void reset_connection() override { calls.push_back("reset_connection"); }
    void quit() override { calls.push_back("quit"); }
    void stop(const boost::system::error_code& reason) override { calls.push_back("stop(" + reason.message() + ")"); }

private:
    // Replies from inside the endpoint's own call, so these tests also depend on the endpoint
    // setting its state before it calls the client.
    void answer(const std::string& call)
    {
        calls.push_back(call);
        ipc->send_continue();
    }
};

// The order of the members matters: `ipc` is built from `connection`, which therefore has to be
// initialised before it.
struct fixture_t {
    std::shared_ptr<fake_connection_t> connection = std::make_shared<fake_connection_t>();
    std::shared_ptr<ipc_t> ipc = std::make_shared<ipc_t>(connection);
    std::shared_ptr<scripted_client_t> client = std::make_shared<scripted_client_t>();

    fixture_t()
    {
        // The client needs its endpoint before `start`, since each answer goes through this
        // pointer.
        client->ipc = ipc;
        ipc->start(client);
    }
    // All the frames of the string arrive in a single `on_data` call, so the parser has to find
    // the boundaries between them. If the endpoint is gone, the bytes are dropped.
    void feed(const std::string& bytes)
    {
        // As the connection does: the endpoint is held for the call.
        if (auto delegate = connection->delegate.lock())
            delegate->on_data(bytes.data(), bytes.size());
    }
};

const std::string continue_reply = frame(reply::continue_, "");

// Three numbers of four bytes each, high byte first: shifts of 24, 16, 8 and 0 turn 0x1ff into 00
// 00 01 ff. The MTA's offer and the endpoint's answer have the same layout, so the tests use this
// for input and for expected output.
std::string optneg_frame(std::uint32_t version, std::uint32_t actions, std::uint32_t protocol)
{
    std::string p;
    for (std::uint32_t v : {version, actions, protocol})
        for (int shift = 24; shift >= 0; shift -= 8)
            p.push_back(static_cast<char>(v >> shift));
    return frame(command::optneg, p);
}

// Host name, family `4`, port 00 19 (25) and address. The literal is split because an escape takes
// in the digits after it: `\0` followed by `4` would become one octal escape, and `\x19` would go
// on into the address. The `s` suffix keeps the embedded NULs.
const std::string connect_v4 = frame(command::connect, "mx\0"
                                                       "4\x00\x19"
                                                       "192.0.2.7\0"s);
// Answered by one negotiation reply and two continues. It uses `connect_v4`, so it must stay below
// it: constants of one source file are initialised from top to bottom.
const std::string session_start =
    optneg_frame(6, 0x1ff, 0x1fffff) + connect_v4 + frame(command::helo, "client.test\0"s);
// Seven commands that draw seven replies: six continues and the verdict. The text travels in the
// body chunk, and the final chunk is empty.
const std::string one_message = frame(command::mail, "<a@client.test>\0"s) +
                                frame(command::rcpt, "<b@example.test>\0"s) + frame(command::data, "") +
                                frame(command::header, "Subject\0Hi\0"s) + frame(command::eoh, "") +
                                frame(command::body, "body\r\n") + frame(command::body_eob, "");

// Prints the pointer the way the endpoint's own `log` does, so expected lines can be compared as
// whole strings.
std::string prefix(const ipc_t& ipc)
{
    std::ostringstream out;
    out << "Milter ipc(" << static_cast<const void*>(&ipc) << "): ";
    return out.str();
}

// The lines a peer can cause name the peer.
std::string peer_prefix(const ipc_t& ipc) { return "Milter ipc(" + ipc.peer() + "): "; }

TEST(MilterIpc, NegotiationOffersVersion2TheMtasActionsAndNoProtocolFlags)
{
    log_capture_t log;
    fixture_t f;
    EXPECT_EQ(f.ipc->state(), ipc_t::INIT);
    f.feed(optneg_frame(6, 0x3f, 0x7f));
    // The length 0x0d is 13: one command byte and three numbers of four bytes. The MTA offered
    // version 6 and gets 2; its actions come back unchanged and its protocol flags as 0.
    EXPECT_EQ(f.connection->take(), "\0\0\0\x0d"
                                    "O"
                                    "\0\0\0\x02"
                                    "\0\0\0\x3f"
                                    "\0\0\0\0"s);
    EXPECT_EQ(f.ipc->state(), ipc_t::OPTIONS);
    // Searched rather than compared as a whole, since other debug lines, such as the one from the
    // constructor, are captured too.
    const auto debug = log.texts(cf_log_t::Debug);
    EXPECT_NE(std::find(debug.begin(), debug.end(), prefix(*f.ipc) + "optneg: version=6, actions=0x3f, protocol=0x7f"),
              debug.end());
    EXPECT_NE(std::find(debug.begin(), debug.end(), prefix(*f.ipc) + "version=2, actions=0x3f, protocol=0x0"),
              debug.end());
}

// How far the MTA has got, for the order in which connections give way at
// the cap: opening until the negotiation, inside a transaction from MAIL
// until the verdict, between transactions otherwise.
TEST(MilterIpc, ProgressFollowsTheSession)
{
    using net::stream::progress_t;
    fixture_t f;
    f.client->on_eob = [](ipc_t&) {}; // the verdict comes later
    EXPECT_EQ(f.ipc->progress(), progress_t::opening);
    // The steps share one fixture and build on each other: each starts in the state the step
    // before it left.
    const struct {
        std::string frames;
        progress_t progress;
    } steps[] = {
        {optneg_frame(6, 0x1ff, 0x1fffff), progress_t::negotiated},
        {connect_v4 + frame('H', "client.test\0"s), progress_t::negotiated},
        {frame('M', "<a@client.test>\0"s), progress_t::in_transaction},
        {frame('R', "<b@example.test>\0"s) + frame('T', "") + frame('L', "Subject\0Hi\0"s) + frame('N', ""),
         progress_t::in_transaction},
        {frame('B', "body\r\n") + frame('E', ""), progress_t::in_transaction},
        {"", progress_t::negotiated}, // the verdict sent
        {frame('M', "<a@client.test>\0"s) + frame('A', ""), progress_t::negotiated},
    };
    for (const auto& step : steps) {
        // An entry without frames stands for the client's late verdict. The state is ENDM before
        // and after it, so only the owed verdict changes the progress from in_transaction to
        // negotiated.
        if (step.frames.empty())
            f.ipc->send_accept();
        f.feed(step.frames);
        EXPECT_EQ(f.ipc->progress(), step.progress) << state_name(f.ipc->state());
    }
}

TEST(MilterIpc, SecondNegotiationIsAViolationThatClosesWithoutReply)
{
    log_capture_t log;
    fixture_t f;
    f.feed(optneg_frame(6, 0x3f, 0));
    // Discards the first, valid answer, so that the empty output checked below proves the second
    // offer got none.
    f.connection->take();
    // The QUIT in the same bytes must not be handled once the violation has stopped the endpoint:
    // the calls below hold the stop and no quit.
    f.feed(optneg_frame(6, 0x3f, 0) + frame('Q', ""));
    EXPECT_EQ(f.connection->take(), "");
    EXPECT_EQ(f.connection->closes, 1u);
    EXPECT_EQ(f.client->calls, std::vector<std::string>{"stop(Protocol violation)"});
    // Still the state from before the bad command, because the check throws before the new state
    // is assigned.
    EXPECT_EQ(f.ipc->state(), ipc_t::OPTIONS);
    // One violation gives three lines in this order: the state check, the parser that caught the
    // exception, and the endpoint's `error`. The parser's line has no peer prefix because this
    // test sets no error log.
    EXPECT_EQ(log.texts(cf_log_t::Error),
              (std::vector<std::string>{peer_prefix(*f.ipc) + "SMFIC_OPTNEG in state: OPTIONS",
                                        "Milter protocol parser error: milter IPC: Protocol violation",
                                        peer_prefix(*f.ipc) + "protocol error: Protocol violation"}));
}

// One session and what it must lead to. `replies` leaves out the negotiation answer where the loop
// adds it: for inputs that begin with `session_start` and for the unknown peer.
struct scenario_t {
    const char* label;
    std::string input;
    std::vector<std::string> calls;
    std::string replies;
    ipc_t::state_t state;
    std::string error; // the wrong-state line, when the scenario ends in one
};

TEST(MilterIpc, CommandsFollowTheStateMachine)
{
    const std::string c = continue_reply;
    const std::string accept = frame('a', "");
    const std::vector<std::string> start_calls = {"connect(192.0.2.7:25)", "helo(client.test)"};
    // Puts the connect and helo calls in front, since inputs that begin with `session_start`
    // produce both.
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> all = start_calls;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    const std::vector<std::string> message_calls = {
        "mail(a@client.test)", "rcpt(b@example.test)", "header(Subject: Hi)", "eoh", "body(body\r\n)", "eob()"};
    // Seven replies for six client calls: the endpoint answers DATA itself, so its continue has no
    // entry in `message_calls`.
    const std::string message_replies = c + c + c /*data*/ + c + c + c + accept;
    std::vector<std::string> two_messages = with(message_calls);
    two_messages.push_back("reset_envelope");
    two_messages.insert(two_messages.end(), message_calls.begin(), message_calls.end());
    // The same two messages with `reset` between them in place of `reset_envelope`: a MAIL that
    // follows an ABORT asks for no further reset.
    std::vector<std::string> after_abort = with(message_calls);
    after_abort.push_back("reset");
    after_abort.insert(after_abort.end(), message_calls.begin(), message_calls.end());
    const std::string stop_violation = "stop(Protocol violation)";

    // ABORT, QUIT and QUIT_NC add no reply, so their cases expect output only for the commands
    // around them. In a case that ends in a violation, the replies stop before the bad command and
    // the state is the one it met. "QUIT in INIT" ends in ABORT without a `reset` call: the state
    // still moves, but QUIT has already dropped the client.
    const std::vector<scenario_t> cases = {
        {"one message", session_start + one_message, with(message_calls), c + c + message_replies, ipc_t::ENDM, ""},
        {"MAIL in ENDM resets the envelope first", session_start + one_message + one_message, two_messages,
         c + c + message_replies + message_replies, ipc_t::ENDM, ""},
        {"ABORT then MAIL: reset came with the ABORT", session_start + one_message + frame('A', "") + one_message,
         after_abort, c + c + message_replies + message_replies, ipc_t::ENDM, ""},
        {"HELO in ENDM resets the connection first", session_start + one_message + frame('H', "again\0"s),
         [&] {
             // The reset has to come before the new name, or the client would clear the name it
             // has just been given.
             auto v = with(message_calls);
             v.push_back("reset_connection");
             v.push_back("helo(again)");
             return v;
         }(),
         c + c + message_replies + c, ipc_t::HELO, ""},
        {"unknown peer",
         optneg_frame(6, 0x1ff, 0) + frame('C', "unknown\0U"s),
         {"connect(local )"},
         "",
         ipc_t::CONNECT,
         ""},
        {"body right after RCPT", session_start + frame('M', "<a>\0"s) + frame('R', "<b>\0"s) + frame('B', "x"),
         with({"mail(a)", "rcpt(b)", "body(x)"}), c + c + c + c + c, ipc_t::BODY, ""},
        {"unknown command in ENDM is answered here", session_start + one_message + frame('U', "NOOP\0"s),
         with(message_calls), c + c + message_replies + c, ipc_t::UNKNOWN, ""},
        {"QUIT_NC then a new CONNECT", session_start + one_message + frame('K', "") + connect_v4,
         [&] {
             auto v = with(message_calls);
             v.push_back("reset_connection");
             v.push_back("connect(192.0.2.7:25)");
             return v;
         }(),
         c + c + message_replies + c, ipc_t::CONNECT, ""},
        {"negotiation after ABORT",
         optneg_frame(6, 1, 0) + frame('A', "") + optneg_frame(6, 1, 0),
         {"reset"},
         optneg_frame(2, 1, 0) + optneg_frame(2, 1, 0),
         ipc_t::OPTIONS,
         ""},
        {"QUIT in INIT", frame('Q', "") + frame('A', ""), {"quit"}, "", ipc_t::ABORT, ""},
        {"CONNECT after ABORT",
         optneg_frame(6, 1, 0) + frame('A', "") + connect_v4,
         {"reset", stop_violation},
         optneg_frame(2, 1, 0),
         ipc_t::ABORT,
         "SMFIC_CONNECT in state: ABORT"},
        {"final chunk right after RCPT", session_start + frame('M', "<a>\0"s) + frame('R', "<b>\0"s) + frame('E', ""),
         with({"mail(a)", "rcpt(b)", stop_violation}), c + c + c + c, ipc_t::RCPT, "SMFIC_BODYEOB in state: RCPT"},
        {"header after the end of headers",
         session_start + frame('M', "<a>\0"s) + frame('R', "<b>\0"s) + frame('N', "") + frame('L', "X\0y\0"s),
         with({"mail(a)", "rcpt(b)", "eoh", stop_violation}), c + c + c + c + c, ipc_t::EOHS,
         "SMFIC_HEADER in state: EOHS"},
        {"unknown command in MAIL", session_start + frame('M', "<a>\0"s) + frame('U', ""),
         with({"mail(a)", stop_violation}), c + c + c, ipc_t::MAIL, "UNCKNOWN in state: MAIL"},
        {"RCPT before MAIL", session_start + frame('R', "<b>\0"s), with({stop_violation}), c + c, ipc_t::HELO,
         "SMFIC_RCPT in state: HELO"},
    };
    for (const auto& s : cases) {
        // A new capture for each case, so that the error lines of one scenario are not counted in
        // the next.
        log_capture_t log;
        fixture_t f;
        f.feed(s.input);
        std::string expected_replies = s.replies;
        // A shared start was negotiated with actions 0x1ff, so its answer is added here. Cases
        // that negotiate with other values list their complete replies.
        if (s.input.compare(0, session_start.size(), session_start) == 0)
            expected_replies = optneg_frame(2, 0x1ff, 0) + expected_replies;
        else if (s.label == std::string("unknown peer"))
            expected_replies = optneg_frame(2, 0x1ff, 0) + c;
        EXPECT_EQ(f.client->calls, s.calls) << s.label;
        EXPECT_EQ(f.connection->take(), expected_replies) << s.label;
        EXPECT_EQ(f.ipc->state(), s.state) << s.label;
        const auto errors = log.texts(cf_log_t::Error);
        if (s.error.empty()) {
            EXPECT_TRUE(errors.empty()) << s.label << ": " << (errors.empty() ? "" : errors[0]);
        } else {
            // Only the first line is compared: it comes from the state check, and the lines of the
            // parser and the protocol error follow it. The assertion stops the test before
            // `errors[0]` could read an empty list.
            ASSERT_FALSE(errors.empty()) << s.label;
            EXPECT_EQ(errors[0], peer_prefix(*f.ipc) + s.error) << s.label;
            EXPECT_EQ(f.connection->closes, 1u) << s.label;
        }
    }
}

TEST(MilterIpc, ReplyBytes)
{
    log_capture_t log;
    // `final` says whether the reply ends the message, which shows as a move to ENDM.
    struct reply_case_t {
        const char* label;
        std::function<void(ipc_t&)> send;
        std::string wire;
        bool final;
    };
    // Length and command are separate literals because a, b, c and d are hex digits: `\x01a` would
    // be read as one escape. In the cleaned text the percent sign is doubled and CR, LF and NUL
    // each become a space, so CR LF leaves two. The large body is 65535 + 4 bytes and takes two
    // packets.
    const std::vector<reply_case_t> cases = {
        {"accept", [](ipc_t& i) { i.send_accept(); },
         "\0\0\0\x01"
         "a"s,
         true},
        {"continue", [](ipc_t& i) { i.send_continue(); },
         "\0\0\0\x01"
         "c"s,
         false},
        {"discard", [](ipc_t& i) { i.send_discard(); },
         "\0\0\0\x01"
         "d"s,
         true},
        {"reject", [](ipc_t& i) { i.send_reject(); },
         "\0\0\0\x01"
         "r"s,
         true},
        {"tempfail", [](ipc_t& i) { i.send_tempfail(); },
         "\0\0\0\x01"
         "t"s,
         true},
        {"progress", [](ipc_t& i) { i.send_progress(); },
         "\0\0\0\x01"
         "p"s,
         false},
        {"reply code", [](ipc_t& i) { i.send_reply_code(451, "4.7.0", "Try later"); },
         frame('y', "451 4.7.0 Try later\0"s), true},
        {"reply code, derived extended code", [](ipc_t& i) { i.send_reply_code(550, "No"); },
         frame('y', "550 5.5.0 No\0"s), true},
        {"reply text cleaned", [](ipc_t& i) { i.send_reply_code(541, "5.7.0", "100% bad\r\nBcc: x\0y"s); },
         frame('y', "541 5.7.0 100%% bad  Bcc: x y\0"s), true},
        {"add header", [](ipc_t& i) { i.send_add_header("X-Flag", "yes"); }, frame('h', "X-Flag\0yes\0"s), false},
        {"change header", [](ipc_t& i) { i.send_change_header(1, "Subject", "New"); },
         frame('m', "\0\0\0\x01"
                    "Subject\0New\0"s),
         false},
        {"delete header", [](ipc_t& i) { i.send_delete_header(2, "X-A"); },
         frame('m', "\0\0\0\x02"
                    "X-A\0\0"s),
         false},
        {"replace body", [](ipc_t& i) { i.send_replace_body("new\r\n"); }, frame('b', "new\r\n"), false},
        {"replace body, empty", [](ipc_t& i) { i.send_replace_body(""); },
         "\0\0\0\x01"
         "b"s,
         false},
        {"replace body, large",
         [](ipc_t& i) { i.send_replace_body(std::string(ipc_t::max_body_packet, 'x') + "tail"); },
         frame('b', std::string(ipc_t::max_body_packet, 'x')) + frame('b', "tail"), false},
    };
    for (const auto& c : cases) {
        fixture_t f;
        // Negotiating first leaves the state at OPTIONS, so a reply that sets ENDM can be told
        // from one that leaves the state alone.
        f.feed(optneg_frame(6, 0x1ff, 0));
        f.connection->take();
        c.send(*f.ipc);
        EXPECT_EQ(f.connection->take(), c.wire) << c.label;
        EXPECT_EQ(f.ipc->state(), c.final ? ipc_t::ENDM : ipc_t::OPTIONS) << c.label;
    }
    // Progress writes no log line; delete header logs its own line and the
    // change it sends.
    fixture_t f;
    // Drops the lines captured so far, including the one the new endpoint logs when it is
    // constructed.
    log.clear();
    f.ipc->send_progress();
    EXPECT_TRUE(log.lines().empty());
    f.ipc->send_delete_header(2, "X-A");
    EXPECT_EQ(log.texts(cf_log_t::Debug),
              (std::vector<std::string>{prefix(*f.ipc) + "delete header: index=2, name=X-A",
                                        prefix(*f.ipc) + "change header: index=2, name=X-A, value="}));
}

// A paced body writes one window, the next when the connection reports
// everything sent, and runs what follows after its last packet: in all the
// bytes `send_replace_body` writes at once. A stop or a drop ends it.
TEST(MilterIpc, PacedBodyGoesOutAWindowAtATime)
{
    const std::size_t window = ipc_t::paced_body_window;
    struct case_t {
        std::size_t size;
        std::size_t windows;
    };
    // Sizes around the window's edges: exactly one window needs no second round, one byte more
    // does, and 2 * window + 7 leaves 7 bytes for a third. An empty body still counts as one, for
    // its empty packet.
    for (const case_t c : {case_t{0, 1}, {5, 1}, {window, 1}, {window + 1, 2}, {2 * window + 7, 3}}) {
        SCOPED_TRACE(c.size);
        std::string body(c.size, 'x');
        // Changes every 997th byte to a letter that depends on its position (`a` at 0, `j` at 997,
        // as 997 % 26 is 9), so packets lost or out of order would show in the comparison.
        for (std::size_t i = 0; i < body.size(); i += 997)
            body[i] = static_cast<char>('a' + i % 26);
        // The reference: the same body written at once, which the paced output must match byte for
        // byte.
        fixture_t whole;
        whole.ipc->send_replace_body(body);
        fixture_t f;
        std::size_t after = 0;
        f.ipc->send_replace_body_paced(body, [&] { ++after; });
        std::string wire;
        std::size_t windows = 0;
        // Each round takes one window and reports it as sent, which makes the endpoint write the
        // next. The limit of one round too many ends the loop if the output never dries up, and
        // the count below then fails.
        for (; windows < c.windows + 1 && !f.connection->wire.empty(); ++windows) {
            // Sixteen packets, each with five bytes of framing: four for the length and one for
            // the command.
            EXPECT_LE(f.connection->wire.size(), window + 16 * 5);
            // The callback runs as soon as the last packet is written, not when it has been sent,
            // so it has already run when the last window is looked at.
            EXPECT_EQ(after, windows + 1 == c.windows ? 1u : 0u);
            wire += f.connection->take();
            if (auto delegate = f.connection->delegate.lock())
                delegate->on_sent();
        }
        EXPECT_EQ(windows, c.windows);
        EXPECT_EQ(after, 1u);
        EXPECT_EQ(wire, whole.connection->take());
    }
    for (const bool stop : {false, true}) {
        fixture_t f;
        std::size_t after = 0;
        // Three windows, so that two are still waiting when the body is stopped or dropped; a
        // shorter one might have finished in the first call.
        const std::string body(3 * window, 'x');
        f.ipc->send_replace_body_paced(body, [&] { ++after; });
        f.connection->take();
        if (stop)
            f.ipc->stop_down();
        else
            f.ipc->drop_paced_body();
        // The report that would normally bring the next window. It must now write nothing and must
        // not run the callback.
        if (auto delegate = f.connection->delegate.lock())
            delegate->on_sent();
        EXPECT_EQ(f.connection->take(), "");
        EXPECT_EQ(after, 0u);
    }
}

TEST(MilterIpc, ReplyTextsAreBoundedAndNeverSplitAPairOrACharacter)
{
    EXPECT_EQ(smtp_reply_text("a%b\r\nc\0d"s), "a%%b  c d");
    EXPECT_EQ(smtp_reply_text("sure\r\nbad"), "sure  bad");
    // The limit counts output bytes, where each percent sign takes two: `ab` and one pair make 4,
    // and a second pair would make 6, over the limit of 5.
    EXPECT_EQ(smtp_reply_text("ab%%", 5), "ab%%");
    EXPECT_EQ(smtp_reply_text("ab%%", 6), "ab%%%%");
    EXPECT_EQ(smtp_reply_text(std::string(1000, 'x')).size(), max_reply_text_size);
    // One byte is left after `abc`, but the doubled sign needs two, so it is left out whole.
    EXPECT_EQ(smtp_reply_text("abc%", 4), "abc");
    // The last character takes two bytes in UTF-8 and would end at byte 4, past the limit of 3.
    // The three-byte character below needs a limit of 4 after its one leading letter.
    EXPECT_EQ(smtp_reply_text("ab\xc3\xa9", 3), "ab");
    EXPECT_EQ(smtp_reply_text("a\xe2\x82\xac", 3), "a");
    EXPECT_EQ(smtp_reply_text("a\xe2\x82\xac", 4), "a\xe2\x82\xac");
}

TEST(MilterIpc, EndOfFileAndErrorsStopOnce)
{
    for (const bool eof : {true, false}) {
        log_capture_t log;
        fixture_t f;
        const auto error = boost::asio::error::connection_reset;
        const std::string reason = eof ? "End of file" : boost::system::error_code(error).message();
        // A first byte of a frame: the close cuts a command short (without
        // a byte it is a health check).
        f.ipc->on_data("\0", 1);
        if (eof)
            f.ipc->on_eof();
        else
            f.ipc->on_error(error);
        EXPECT_EQ(f.client->calls, std::vector<std::string>{"stop(" + reason + ")"});
        EXPECT_EQ(f.connection->closes, 1u);
        // Empty rather than the fake's text for a closed connection: the endpoint has released the
        // connection and no longer asks it.
        EXPECT_EQ(f.ipc->endpoint(), "");
        const auto p = prefix(*f.ipc);
        const auto debug = log.texts(cf_log_t::Debug);
        // The last three debug lines show the order of a stop: the connection is closed first,
        // then the client is told.
        std::vector<std::string> tail(debug.end() - 3, debug.end());
        EXPECT_EQ(tail, (std::vector<std::string>{p + "stop: " + reason, p + "stop down", p + "stop up: " + reason}));
        // A second failure and a reply after the close reach nobody.
        f.ipc->on_eof();
        f.ipc->send_accept();
        f.ipc->stop_down();
        EXPECT_EQ(f.client->calls.size(), 1u);
        EXPECT_EQ(f.connection->closes, 1u);
        EXPECT_EQ(f.connection->take(), "");
    }
}

TEST(MilterIpc, DelegateGoneStillTransitions)
{
    fixture_t f;
    // The fixture held the only strong pointer, so the endpoint's weak one expires here.
    f.client.reset();
    f.feed(session_start);
    EXPECT_EQ(f.ipc->state(), ipc_t::HELO);
    // CONNECT and HELO moved the state on but got no reply, since their answers come from the
    // client; the endpoint answers the negotiation itself.
    EXPECT_EQ(f.connection->take(), optneg_frame(2, 0x1ff, 0));
}

// From the end of the body until the reply that ends the message a reply is
// owed (the connection then leaves acknowledging to that reply); progress
// replies do not end the wait, an ABORT does. The idle time-out runs on.
TEST(MilterIpc, ReplyOwedFromTheEndOfTheBodyToTheVerdict)
{
    // The abort entry does nothing, because an ABORT is a command from the MTA and not a reply;
    // the loop feeds its frame instead.
    const std::vector<std::pair<const char*, std::function<void(ipc_t&)>>> endings = {
        {"accept", [](ipc_t& ipc) { ipc.send_accept(); }},
        {"discard", [](ipc_t& ipc) { ipc.send_discard(); }},
        {"reply code", [](ipc_t& ipc) { ipc.send_reply_code(451, "4.7.0", "later"); }},
        {"continue", [](ipc_t& ipc) { ipc.send_continue(); }},
        {"abort", [](ipc_t&) {}},
    };
    for (const auto& [label, ending] : endings) {
        SCOPED_TRACE(label);
        fixture_t f;
        // Leaves the verdict open, so that the wait outlasts `feed` and can be checked.
        f.client->on_eob = [](ipc_t&) {};
        f.feed(session_start);
        EXPECT_FALSE(f.ipc->reply_owed());
        f.feed(one_message);
        EXPECT_TRUE(f.ipc->reply_owed());
        // The MTA waits on us: not idle time, and never evicted at the cap.
        EXPECT_FALSE(f.ipc->awaits_peer());
        f.ipc->send_progress();
        EXPECT_TRUE(f.ipc->reply_owed());
        ending(*f.ipc);
        if (std::string(label) == "abort")
            f.feed(frame('A', ""));
        EXPECT_FALSE(f.ipc->reply_owed());
        EXPECT_TRUE(f.ipc->awaits_peer());
    }
}

// Over a real socket: the verdict and its changes, sent from one later
// completion as the rules engine's would be, leave in one socket write.
TEST(MilterIpc, EndOfMessageRepliesLeaveInOneWrite)
{
    boost::asio::io_context io;
    auto ours = std::make_shared<boost::asio::local::stream_protocol::socket>(io);
    boost::asio::local::stream_protocol::socket mta(io);
    boost::asio::local::connect_pair(*ours, mta);
    auto connection = std::make_shared<net::stream::local_connection_t>(ours);
    auto ipc = std::make_shared<ipc_t>(connection);
    auto client = std::make_shared<scripted_client_t>();
    client->ipc = ipc;
    std::size_t writes_before_verdict = 0;
    client->on_eob = [&](ipc_t& endpoint) {
        // Posted, so the replies run in a later turn of the loop than the bytes that ended the
        // message. The references it captures stay valid because the loop is run only inside this
        // test.
        boost::asio::post(io, [&] {
            // Read before the first reply, so that the difference at the end counts only the
            // writes made for the verdict.
            writes_before_verdict = connection->write_count();
            endpoint.send_add_header("X-Scanned", "yes");
            endpoint.send_change_header(1, "Subject", "[tagged] Hi");
            endpoint.send_replace_body("new\r\n");
            endpoint.send_accept();
        });
    };
    ipc->start(client);
    const std::string input = session_start + one_message;
    boost::asio::write(mta, boost::asio::buffer(input));
    const std::string c = continue_reply;
    // Eight continues: for connect, helo, mail, rcpt, data, header, end of headers and body. The
    // changes must then come before the accept, which ends the message.
    const std::string expected = optneg_frame(2, 0x1ff, 0) + c + c + c + c + c + c + c + c +
                                 frame('h', "X-Scanned\0yes\0"s) +
                                 frame('m', "\0\0\0\x01"
                                            "Subject\0[tagged] Hi\0"s) +
                                 frame('b', "new\r\n") + frame('a', "");
    std::string got;
    // The same thread drives the event loop and reads the replies, so a read that blocked would
    // keep the endpoint from ever writing them.
    mta.non_blocking(true);
    // Bounds the wait, so that missing bytes fail the comparison below instead of hanging the
    // test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (got.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
        // An io_context that has run out of work stays stopped, and further runs return at once
        // until it is restarted.
        io.restart();
        io.run_one_for(std::chrono::milliseconds(5));
        char buffer[4096];
        boost::system::error_code error;
        // While nothing has arrived this returns an error, which is ignored so that the loop tries
        // again.
        const std::size_t n = mta.read_some(boost::asio::buffer(buffer), error);
        if (!error)
            got.append(buffer, n);
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(client->calls.back(), "eob()");
    EXPECT_EQ(ipc->state(), ipc_t::ENDM);
    // All the verdict's packets went out in the last write.
    EXPECT_GE(writes_before_verdict, 1u);
    EXPECT_EQ(connection->write_count(), writes_before_verdict + 1);
    // Closes the connection without a `stop` call to the client.
    ipc->stop_down();
}

} // namespace
} // namespace qd::milter
