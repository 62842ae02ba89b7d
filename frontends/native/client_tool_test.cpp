/*
 * Checks the operator tool at two levels: the first tests call frame building, the blocking frame
 * exchange, rule set parsing and reply formatting in process, while the fixture tests spawn the
 * built program against a `client_t` on a local socket. In the fixture, `run` both waits for the
 * child and serves it, turning `io_` in short slices, so accepts, reads and posted replies happen
 * only during that call. The processor leaves what it received in the `seen_` members and the
 * child its output in files, which the tests read once `run` has returned. `fail_` and `rewrite_`
 * script the answers and must be set before `run`.
 */
#include "frontends/native/client_tool.h"

#include "frontends/native/client.h"
#include "frontends/native/test_peer.h"
#include "framework/error.h"
#include "net/test_log_capture.h"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program; `run` passes it on so that the child inherits the
// test's environment.
extern char** environ;

namespace {

using namespace qd::client;
using namespace qd::client::tool;

TEST(NativeClientTool, BuildFramesSplitsTextAndEndsWithRuleSet)
{
    request_t request;
    request.serial = 9;
    request.message = "0123456789";
    // Ten bytes in pieces of 4 give 4 + 4 + 2, hence three frames: the short last piece shares its
    // frame with the rule set instead of needing a fourth.
    request.chunk_size = 4;
    request.helo = "mx.example";
    request.rcpt_to = {"a@example.org", "b@example.org"};
    request.rule_set = qd::client::testing::pass_rule_set();
    request.block_unchecked = true;
    request.scan_timeout_ms = 5000;
    const auto frames = build_frames(request);
    ASSERT_EQ(frames.size(), 3u);
    const char* pieces[] = {"0123", "4567", "89"};
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].serial(), 9u);
        EXPECT_EQ(frames[i].tag(), qd::ClientMessage::CHECK);
        EXPECT_EQ(frames[i].data(), pieces[i]);
        EXPECT_EQ(frames[i].has_rule_set(), i == 2);
        EXPECT_EQ(frames[i].has_helostring(), i == 0);
        EXPECT_TRUE(frames[i].IsInitialized());
    }
    EXPECT_EQ(frames[0].envelope_rcpt_size(), 2);
    EXPECT_TRUE(frames[2].block_unchecked());
    EXPECT_EQ(frames[2].scan_timeout(), 5000u);
    // Left unset in the request, so it must be absent from the frame: `scan_options_of` keeps the
    // default only for a field that is not present.
    EXPECT_FALSE(frames[2].has_heuristic_analysis());

    request.message.clear();
    const auto one = build_frames(request);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_TRUE(one[0].has_data()); // an empty message still opens the request
    EXPECT_TRUE(one[0].has_rule_set());
}

TEST(NativeClientTool, ReadsTheReportOfADeeplyNestedMessage)
{
    // one part report per MIME level: a message nested as deep as the
    // daemon reads, more than protobuf's default recursion limit
    qd::ServerMessage reply;
    reply.set_tag(qd::ServerMessage::READY);
    reply.set_serial(4);
    auto* part = reply.mutable_mime_scan_report()->add_nested_report();
    // One report is added before the loop and 139 in it, so 140 lie below the top one: past
    // protobuf's 100, under `reply_recursion_limit`.
    for (int level = 1; level < 140; ++level) {
        part->set_index("1");
        part = part->add_nested_report();
    }
    // The loop ends with `part` at the innermost report, which has not been given its index yet.
    part->set_index("1");
    part->add_match()->mutable_attachment_name_regex()->add_item("exe");
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // One thread plays both ends, so the whole frame has to fit in the socket buffer before
    // anything reads it; at a few bytes per level it does.
    send_frame(fds[0], reply);
    const qd::ServerMessage got = receive_reply(fds[1], 4);
    ::close(fds[0]);
    ::close(fds[1]);
    // Protobuf messages have no equality operator; comparing the serialized bytes covers the whole
    // tree.
    EXPECT_EQ(got.SerializeAsString(), reply.SerializeAsString());
}

TEST(NativeClientTool, ParsesRuleSetText)
{
    const auto rules = parse_rule_set("rule { action { reject { description: \"no\" } } }\n"
                                      "rule { action { pass {} } }\n");
    ASSERT_EQ(rules.rule_size(), 2);
    EXPECT_EQ(rules.rule(0).action().reject().description(), "no");
    try {
        // The newline puts the unknown action on the second line, which shows that the reported
        // line follows the input and counts from 1.
        parse_rule_set("rule {\n action { bogus {} } }");
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("bad rule set: line 2"), std::string::npos) << e.what();
    }
    EXPECT_THROW(parse_rule_set("rule { }"), std::runtime_error); // action is required
}

TEST(NativeClientTool, FormatsReplies)
{
    qd::ServerMessage ready;
    ready.set_tag(qd::ServerMessage::READY);
    ready.set_serial(3);
    ready.mutable_rule_set()->add_rule()->mutable_action()->mutable_reject();
    ready.mutable_mime_scan_report();
    ready.set_data("new text");
    const std::string text = format_reply(ready);
    // The presence of `data` marks a changed message: "new text" gives the 8 bytes here, and
    // clearing the field below gives "unchanged".
    EXPECT_NE(text.find("READY serial=3\nverdict: reject\nmessage: changed, 8 bytes\n"), std::string::npos) << text;
    EXPECT_EQ(exit_status(ready), 0);

    qd::ServerMessage alarm;
    alarm.set_tag(qd::ServerMessage::ALARM);
    alarm.set_serial(4);
    alarm.mutable_error()->set_code(qz::EC_PROTOCOL_VIOLATION);
    alarm.mutable_error()->set_what("Protocol violation");
    // Compared whole, so nothing may follow the error line of an alarm.
    EXPECT_EQ(format_reply(alarm), "ALARM serial=4\nerror: EC_PROTOCOL_VIOLATION (12): Protocol violation\n");
    EXPECT_EQ(exit_status(alarm), 1);

    qd::ServerMessage unchecked = ready;
    unchecked.clear_rule_set();
    unchecked.clear_data();
    EXPECT_NE(format_reply(unchecked).find("verdict: none\nmessage: unchanged\n"), std::string::npos);

    // A head rule left with conditions decided nothing.
    qd::ServerMessage undecided = ready;
    // The reject action stays in place, so the added condition alone turns the verdict from
    // "reject" to "undecided".
    undecided.mutable_rule_set()->mutable_rule(0)->add_condition()->mutable_header_match()->add_item("x");
    EXPECT_NE(format_reply(undecided).find("verdict: undecided\n"), std::string::npos) << format_reply(undecided);
}

// The real tool against a real endpoint on a local socket, with a processor
// that answers from the I/O loop like the rules engine does.
class NativeClientToolRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        // `mkdtemp` replaces the X's in place, so this has to be a writable array, not a pointer
        // to a literal.
        char pattern[] = "/tmp/quild-client-test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        socket_path_ = dir_ + "/native.sock";
        acceptor_.open(boost::asio::local::stream_protocol());
        acceptor_.bind(boost::asio::local::stream_protocol::endpoint(socket_path_));
        // Once the socket listens, the kernel queues a connection, so the child may connect before
        // `run` next turns the loop.
        acceptor_.listen();
        accept();
    }
    void TearDown() override
    {
        // Cancels the pending accept. `io_` is not run again, so that handler is destroyed without
        // being called.
        acceptor_.close();
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }

    // Takes one connection and then arms itself again, so one test can run the tool several times.
    // The handler's copy of `socket` keeps it alive until the accept completes.
    void accept()
    {
        auto socket = std::make_shared<boost::asio::local::stream_protocol::socket>(io_);
        acceptor_.async_accept(*socket, [this, socket](const boost::system::error_code& error) {
            if (error)
                return;
            auto client = std::make_shared<client_t>(
                [this](qd::rules::processing_task_data_t* task, const qd::rules::engine_t::completion_t& done) {
                    seen_text_ = task->message.value_or("");
                    seen_helo_ = task->helo.value_or("");
                    seen_rcpt_ = task->rcpt_to ? task->rcpt_to->size() : 0;
                    seen_timeout_ = task->scan_options.scan_timeout_ms();
                    // A task left without a message is answered as unchanged; only a non-empty
                    // `rewrite_` is handed back as new text.
                    task->message.reset();
                    if (!rewrite_.empty())
                        task->message = rewrite_;
                    // Posted so that `done` runs from the loop after the processor has returned.
                    // `done` and `fail_` are copied, so the handler depends on neither the
                    // caller's object nor a later change of the flag.
                    boost::asio::post(io_, [done, fail = fail_] {
                        qd::rules::processing_result_t processed;
                        if (fail)
                            processed.error = std::make_exception_ptr(std::runtime_error("scripted failure"));
                        done(processed);
                    });
                });
            client->start(socket);
            accept();
        });
    }

    void write_file(const std::string& name, const std::string& text)
    {
        std::ofstream(dir_ + "/" + name, std::ios::binary) << text;
    }

    // Runs the tool while serving the socket; returns its exit status.
    int run(std::vector<std::string> args)
    {
        // Serves as both `argv[0]` and the path to start, since `posix_spawn` does not search
        // PATH.
        args.insert(args.begin(), QD_QUILD_CLIENT);
        std::vector<char*> argv;
        // The pointers refer into the strings of `args`, which must stay untouched until the
        // spawn; the list has to end with a null pointer.
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Files instead of pipes, so the child cannot block on output nobody is reading.
        // Truncation leaves just the latest run's text for `read`.
        posix_spawn_file_actions_addopen(&actions, 1, (dir_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, (dir_ + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid;
        EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // A blocking wait would hang: the child waits for a reply that only this thread can send.
        // WNOHANG returns 0 while it is still running.
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                // The killed child still has to be reaped; this wait may block, as SIGKILL cannot
                // be ignored.
                waitpid(pid, &status, 0);
                ADD_FAILURE() << "quild-client did not finish";
                return -1;
            }
            // Clears a stopped state, in which `run_for` would return at once without serving
            // anything.
            io_.restart();
            io_.run_for(std::chrono::milliseconds(5));
        }
        // Death by a signal gives -1, which no real exit status (0 to 255) can match.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // A file that cannot be opened reads as an empty string, so the expectation on the text fails,
    // not this call.
    std::string read(const std::string& name)
    {
        std::ifstream in(dir_ + "/" + name, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    qd::net::testing::log_capture_t log_;
    boost::asio::io_context io_;
    // Declared after `io_` and so destroyed before it, as the acceptor needs its context alive.
    boost::asio::local::stream_protocol::acceptor acceptor_{io_};
    std::string dir_;
    std::string socket_path_;
    bool fail_ = false;
    std::string rewrite_;
    std::string seen_text_;
    std::string seen_helo_;
    int seen_rcpt_ = 0;
    std::uint32_t seen_timeout_ = 0;
};

TEST_F(NativeClientToolRun, SubmitsMessageAndPrintsVerdict)
{
    // 15 bytes of header, 3000 of body and a final CRLF make 3017, which `--chunk-size 1000`
    // splits into pieces of 1000, 1000, 1000 and 17. The comparison with `seen_text_` thus covers
    // reassembly too.
    const std::string mail = "Subject: hi\r\n\r\n" + std::string(3000, 'b') + "\r\n";
    write_file("mail.eml", mail);
    write_file("rules.txt", "rule { action { pass {} } }\nvariable { total_spam_score: 1.5 }\n");
    const int status = run({"--socket", socket_path_, "--rules", dir_ + "/rules.txt", "--message", dir_ + "/mail.eml",
                            "--helo", "mx.example", "--rcpt", "a@example.org", "--rcpt", "b@example.org",
                            "--scan-timeout", "5000", "--chunk-size", "1000"});
    EXPECT_EQ(status, 0) << read("err");
    EXPECT_EQ(seen_text_, mail);
    EXPECT_EQ(seen_helo_, "mx.example");
    EXPECT_EQ(seen_rcpt_, 2);
    EXPECT_EQ(seen_timeout_, 5000u);
    const std::string out = read("out");
    // `rfind` with position 0 can match only at the very start, so this is a prefix check.
    EXPECT_EQ(out.rfind("READY serial=1\nverdict: pass\nmessage: unchanged\n", 0), 0u) << out;
    EXPECT_NE(out.find("total_spam_score: 1.5"), std::string::npos) << out;
    EXPECT_NE(out.find("mime_scan_report {"), std::string::npos) << out;

    // A changed message is reported and written out.
    rewrite_ = "X-Changed: yes\r\n" + mail;
    // Uses the short option forms and a serial other than the default 1, which must come back in
    // the reply.
    EXPECT_EQ(run({"-s", socket_path_, "-r", dir_ + "/rules.txt", "-m", dir_ + "/mail.eml", "-o", dir_ + "/changed.eml",
                   "--serial", "77"}),
              0)
        << read("err");
    EXPECT_EQ(read("out").rfind("READY serial=77\nverdict: pass\nmessage: changed, ", 0), 0u) << read("out");
    EXPECT_EQ(read("changed.eml"), rewrite_);
}

TEST_F(NativeClientToolRun, ReportsAlarmAndFailures)
{
    write_file("mail.eml", "Subject: x\r\n\r\nbody\r\n");
    write_file("rules.txt", "rule { action { pass {} } }\n");
    write_file("bad.txt", "rule { action { nonsense {} } }\n");
    fail_ = true;
    EXPECT_EQ(run({"-s", socket_path_, "-r", dir_ + "/rules.txt", "-m", dir_ + "/mail.eml", "--block-unchecked"}), 1);
    // The text "scripted failure" does not reach the client; it sees only the general code and
    // description.
    EXPECT_EQ(read("out"), "ALARM serial=1\nerror: EC_UNEXPECTED_ERROR (125): Unexpected error\n");

    // From here on the tool itself fails and exits with 2, as opposed to 1 for an ALARM from the
    // daemon. No reply is involved, so `fail_` no longer matters.
    EXPECT_EQ(run({"-s", socket_path_, "-r", dir_ + "/bad.txt", "-m", dir_ + "/mail.eml"}), 2);
    EXPECT_NE(read("err").find("bad rule set: line 1"), std::string::npos) << read("err");
    EXPECT_EQ(run({"-s", dir_ + "/absent.sock", "-r", dir_ + "/rules.txt", "-m", dir_ + "/mail.eml"}), 2);
    EXPECT_NE(read("err").find("connect"), std::string::npos) << read("err");
    EXPECT_EQ(run({"-r", dir_ + "/rules.txt"}), 2);
}

} // namespace
