// The spamd replies byte for byte, then read by the real spamc: a loopback
// server parses spamc's request with the request parser and answers with the
// reply the request's command asks for. The spamc part is skipped when spamc
// is not installed.
#include "frontends/spamd/reply.h"

#include "frontends/spamd/protocol.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qd::spamd {
namespace {

using namespace std::string_literals;

// Neither has a score or a description, so the tests can write their verdict lines as the two
// fixed heads below.
const verdict_t spam = make_verdict(true, std::nullopt);
const verdict_t ham = make_verdict(false, std::nullopt);

const std::string spam_head = "SPAMD/1.5 0 EX_OK\r\nSpam: true ; 1.00 / 0.00\r\n";
const std::string ham_head = "SPAMD/1.5 0 EX_OK\r\nSpam: false ; 0.00 / 1.00\r\n";

// 48 bytes, the length the PROCESS rows announce: 37 of header with its empty line and 11 of body.
const std::string original = "From: a@example.test\r\nSubject: hi\r\n\r\nbody line\r\n";
const std::string original_headers = "From: a@example.test\r\nSubject: hi\r\n\r\n";
// Only the header differs from the original, the body is the same byte for byte. This is the
// change a HEADERS reply can carry; its header block is 56 bytes.
const std::string retagged = "From: a@example.test\r\nSubject: [SPAM] hi\r\nX-Tag: yes\r\n\r\nbody line\r\n";
const std::string retagged_headers = "From: a@example.test\r\nSubject: [SPAM] hi\r\nX-Tag: yes\r\n\r\n";
// The body differs too, so PROCESS can return it while HEADERS has to refuse it.
const std::string repacked = "From: a@example.test\r\nSubject: hi\r\nX-Tag: yes\r\n\r\nreplaced\r\n";

// Expected bytes are spelled out instead of being built with the functions under test, so a change
// in spacing, line ends or a count shows up here. The cut rows sit right at the limit: 1023
// letters and a two-byte character would need 1025 bytes, so the whole character is dropped.
TEST(SpamdReply, Bytes)
{
    struct case_t {
        const char* label;
        std::string reply;
        std::string bytes;
    };
    const std::vector<case_t> cases = {
        {"pong", pong_reply(), "SPAMD/1.5 0 PONG\r\n"},
        {"ex config", config_error_reply(), "SPAMD/1.5 78 EX_CONFIG\r\n"},
        {"ex unavailable", unavailable_reply(), "SPAMD/1.5 69 EX_UNAVAILABLE\r\n"},
        {"check ham", check_reply(ham), ham_head + "\r\n"},
        {"check reject with description", check_reply(make_verdict(true, std::nullopt, "Blocked by policy")),
         spam_head + "Message: Blocked by policy\r\n\r\n"},
        {"pass with score", check_reply(make_verdict(false, 7.25f)),
         "SPAMD/1.5 0 EX_OK\r\nSpam: false ; 7.25 / 1.00\r\n\r\n"},
        {"discard with score", check_reply(make_verdict(true, 12.5f)),
         "SPAMD/1.5 0 EX_OK\r\nSpam: true ; 12.50 / 0.00\r\n\r\n"},
        {"negative score", check_reply(make_verdict(false, -3.0f)),
         "SPAMD/1.5 0 EX_OK\r\nSpam: false ; -3.00 / 1.00\r\n\r\n"},
        {"huge score", check_reply(make_verdict(true, 3e38f)),
         "SPAMD/1.5 0 EX_OK\r\nSpam: true ; 1000000000.00 / 0.00\r\n\r\n"},
        {"infinite score", check_reply(make_verdict(false, -INFINITY)),
         "SPAMD/1.5 0 EX_OK\r\nSpam: false ; -1000000000.00 / 1.00\r\n\r\n"},
        {"NaN score", check_reply(make_verdict(true, NAN)), "SPAMD/1.5 0 EX_OK\r\nSpam: true ; 0.00 / 0.00\r\n\r\n"},
        {"symbols", symbols_reply(spam), spam_head + "Content-length: 12\r\n\r\nTAVRI_SYMBOL"},
        {"report spam", report_reply(spam),
         spam_head + "Content-length: 40\r\n\r\nThe message is recognized as malicious\r\n"},
        {"report ham", report_reply(ham), ham_head + "Content-length: 22\r\n\r\nThe message is clean\r\n"},
        {"report_ifspam spam", report_ifspam_reply(spam),
         spam_head + "Content-length: 40\r\n\r\nThe message is recognized as malicious\r\n"},
        {"report_ifspam ham", report_ifspam_reply(ham), ham_head + "Content-length: 0\r\n\r\n"},
        {"process", process_reply(ham, original), ham_head + "Content-length: 48\r\n\r\n" + original},
        {"process empty", process_reply(ham, ""), ham_head + "Content-length: 0\r\n\r\n"},
        // In the message's own buffer: with room for the head, and without.
        {"process in place",
         process_reply_in_place(ham,
                                [] {
                                    std::string message;
                                    message.reserve(original.size() + 256);
                                    return message += original;
                                }()),
         ham_head + "Content-length: 48\r\n\r\n" + original},
        {"process in place, no room", process_reply_in_place(ham, std::string(original)),
         ham_head + "Content-length: 48\r\n\r\n" + original},
        {"headers", headers_reply(spam, retagged), spam_head + "Content-length: 56\r\n\r\n" + retagged_headers},
        {"message with line ends", check_reply(make_verdict(true, std::nullopt, "a\r\nContent-length: 9\nb\0c"s)),
         spam_head + "Message: a  Content-length: 9 b c\r\n\r\n"},
        {"message cut", check_reply(make_verdict(true, std::nullopt, std::string(max_message_text_size + 5, 'x'))),
         spam_head + "Message: " + std::string(max_message_text_size, 'x') + "\r\n\r\n"},
        {"message cut before a split sequence",
         check_reply(make_verdict(true, std::nullopt, std::string(max_message_text_size - 1, 'x') + "\xc3\xa9")),
         spam_head + "Message: " + std::string(max_message_text_size - 1, 'x') + "\r\n\r\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.reply, c.bytes) << c.label;
}

// For each message with an empty line, block and body put together must give the message back, as
// spamc joins them when it splices. The rows without one show which line end is added.
TEST(SpamdReply, HeaderBlock)
{
    struct case_t {
        std::string message;
        std::string block;
        std::string body;
    };
    const std::vector<case_t> cases = {
        {original, original_headers, "body line\r\n"},
        {"Subject: x\n\nbody\n", "Subject: x\n\n", "body\n"},
        // The first empty line ends the header, in either style.
        {"A: 1\r\n\r\nB: 2\n\nc", "A: 1\r\n\r\n", "B: 2\n\nc"},
        {"A: 1\n\nB: 2\r\n\r\nc", "A: 1\n\n", "B: 2\r\n\r\nc"},
        {"\r\n\r\nbody", "\r\n\r\n", "body"},
        // All header.
        {"A: 1\r\nB: 2\r\n", "A: 1\r\nB: 2\r\n\r\n", ""},
        {"A: 1\nB: 2\n", "A: 1\nB: 2\n\n", ""},
        {"A: 1", "A: 1\r\n\r\n", ""},
        {"", "\r\n", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(header_block(c.message), c.block) << c.message;
        EXPECT_EQ(body_of(c.message), c.body) << c.message;
    }
}

// A null pointer for the changed message means that the rules left it alone. The expected replies
// come from the single builders, whose bytes are checked above, so this test looks only at the
// choice between them.
TEST(SpamdReply, VerdictReplyByType)
{
    struct case_t {
        const char* label;
        ReplyType type;
        const std::string* changed;
        std::optional<std::string> reply;
    };
    const std::vector<case_t> cases = {
        {"check", REPLY_CHECK, nullptr, check_reply(spam)},
        {"symbols", REPLY_SYMBOLS, nullptr, symbols_reply(spam)},
        {"report", REPLY_REPORT, nullptr, report_reply(spam)},
        {"report_ifspam", REPLY_REPORT_IFSPAM, nullptr, report_ifspam_reply(spam)},
        {"process unchanged", REPLY_PROCESS, nullptr, process_reply(spam, original)},
        {"process changed", REPLY_PROCESS, &repacked, process_reply(spam, repacked)},
        {"headers unchanged", REPLY_HEADERS, nullptr, headers_reply(spam, original)},
        {"headers changed", REPLY_HEADERS, &retagged, headers_reply(spam, retagged)},
        {"headers with changed body", REPLY_HEADERS, &repacked, std::nullopt},
        {"check changed", REPLY_CHECK, &retagged, std::nullopt},
        {"symbols changed", REPLY_SYMBOLS, &retagged, std::nullopt},
        {"report changed", REPLY_REPORT, &retagged, std::nullopt},
        {"report_ifspam changed", REPLY_REPORT_IFSPAM, &retagged, std::nullopt},
        {"no such type", static_cast<ReplyType>(0), nullptr, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(verdict_reply(c.type, spam, original, c.changed), c.reply) << c.label;
}

// ---- spamc against a loopback server ----

const char* const spamc_path = "/usr/bin/spamc";
// Bounds each single wait of the server, not the whole conversation; run_spamc() allows twice this
// for a full run.
constexpr int timeout_ms = 5000;

// Reads the request until spamc half-closes, parses it, answers with
// `answer(command, message)` and closes.
class one_shot_server_t : protocol_t::delegate_t {
public:
    using answer_t = std::function<std::string(Command, const std::string&)>;

    // The socket is already listening when the constructor returns, so spamc can connect even if
    // the thread has not run yet. The port is left at 0 in the zeroed address, which lets the
    // kernel pick a free one, and getsockname() then tells which.
    explicit one_shot_server_t(answer_t answer) : answer_(std::move(answer))
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(listener_, 1) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error("loopback listener");
        port_ = ntohs(address.sin_port);
        // Started last, when the port is known and all members have been constructed, because the
        // thread uses them at once.
        thread_ = std::thread([this] { serve(); });
    }
    ~one_shot_server_t()
    {
        // Needed when a test did not call request(): destroying a thread object that is still
        // joinable ends the program. The listener is closed only after the thread has stopped
        // using it.
        if (thread_.joinable())
            thread_.join();
        ::close(listener_);
    }

    int port() const { return port_; }
    // Waits for the conversation to end; what the parser made of the request.
    const std::string& request()
    {
        // The server thread writes the string, so it may be read only after the join. A second
        // call finds nothing to join and returns the same text; it stays empty when nobody
        // connected.
        if (thread_.joinable())
            thread_.join();
        return request_;
    }

private:
    static bool wait_readable(int fd)
    {
        // A hang-up counts as readable too, and the read that follows then returns 0. A timeout or
        // a failed poll gives false.
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, timeout_ms) == 1;
    }

    void serve()
    {
        // Without a bound here, a spamc that never connects would leave the join waiting for good.
        if (!wait_readable(listener_))
            return;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        // The server is its own delegate, so the callbacks run on this thread, inside the feed()
        // and finish() calls below.
        protocol_t parser(this);
        char buffer[4096];
        // Ends when spamc closes its sending side, on a read error, or after one silent wait.
        while (wait_readable(fd)) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0)
                break;
            parser.feed(buffer, static_cast<std::size_t>(n));
        }
        // For a valid request this calls on_command(), which fills the reply before the loop below
        // reads its size. After a protocol error the reply stays empty and the connection is
        // closed without a byte.
        parser.finish();
        for (std::size_t sent = 0; sent < reply_.size();) {
            // send() may take only a part, so the loop goes on from what was sent. The flag keeps
            // a connection that spamc has already closed from raising SIGPIPE, which would end the
            // whole test program.
            const ssize_t n = ::send(fd, reply_.data() + sent, reply_.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += static_cast<std::size_t>(n);
        }
        ::close(fd);
    }

    // qd::spamd::protocol_t::delegate_t
    void on_protocol_error(const boost::system::error_code& error) override { request_ = "error " + error.message(); }
    void on_command(Command command, std::string& message) override
    {
        // The bare name, such as "CHECK"; a parser error is stored in the same string with "error
        // " in front, so one comparison in the test covers both.
        request_ = Command_Name(command);
        reply_ = answer_(command, message);
    }

    answer_t answer_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::string request_;
    std::string reply_;
};

struct spamc_result_t {
    // Stays -1 unless spamc ended by itself, and no row expects that value.
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Runs spamc with `options` on `input`; killed if it outlives the timeout.
spamc_result_t run_spamc(int port, const std::vector<std::string>& options, const std::string& input)
{
    // With -x a failure shows in the exit code instead of being hidden by handing the mail back,
    // and -l sends spamc's messages to standard error, which the checks print when they fail.
    std::vector<std::string> args = {spamc_path, "-x", "-l", "-t", "5", "-d", "127.0.0.1", "-p", std::to_string(port)};
    args.insert(args.end(), options.begin(), options.end());
    // The pointers lead into the strings of args, so that vector must not change from here until
    // the exec. It is also built before the fork, which leaves the child nothing to allocate.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    // execv() finds the end of the list by this null.
    argv.push_back(nullptr);

    // Close-on-exec keeps the extra pipe ends out of spamc; the copies made by dup2() on 0, 1 and
    // 2 do not carry the flag. If spamc inherited the write end of its own input, it would never
    // see that input end.
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    // The server thread is running at this point, so the child may only make plain system calls
    // before the exec. Exit code 127 means that the exec failed.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::execv(spamc_path, argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // Messages here are far smaller than a pipe's buffer.
    const ssize_t written = ::write(in[1], input.data(), input.size());
    // Not an ASSERT, so after a short write the function still closes the pipes and collects the
    // child.
    EXPECT_EQ(written, static_cast<ssize_t>(input.size()));
    ::close(in[1]);

    spamc_result_t result;
    // Both pipes are watched together. Reading one to its end first could leave spamc blocked on
    // the other once that was full.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    // Ten seconds in all, longer than the five that spamc itself is given by -t.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2 * timeout_ms);
    while (open_count > 0 && std::chrono::steady_clock::now() < deadline) {
        // The short wait brings the loop back to its deadline check even when nothing arrives.
        if (::poll(fds, 2, 100) <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP alone has to lead to a read as well: after spamc exits there may be no more
            // data, and it is the read returning 0 that closes the pipe here.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else {
                ::close(fds[i].fd);
                // poll() skips negative descriptors, so a finished pipe no longer wakes the loop,
                // and the cleanup below knows that it is closed.
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    // A pipe still open here means that the deadline passed before spamc closed its output, so it
    // is killed; otherwise the wait below could block.
    for (auto& p : fds)
        if (p.fd >= 0) {
            ::kill(pid, SIGKILL);
            ::close(p.fd);
        }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The status holds an exit code only after a normal exit. A spamc that was killed gives -1 and
    // fails its row.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Stands in for the caller that maps commands to reply types. Commands without a verdict reply,
// such as PING, get 0, for which verdict_reply() returns nothing.
ReplyType reply_type_of(Command command)
{
    switch (command) {
    case CHECK:
        return REPLY_CHECK;
    case SYMBOLS:
        return REPLY_SYMBOLS;
    case REPORT:
        return REPLY_REPORT;
    case REPORT_IFSPAM:
        return REPLY_REPORT_IFSPAM;
    case PROCESS:
        return REPLY_PROCESS;
    case HEADERS:
        return REPLY_HEADERS;
    default:
        return static_cast<ReplyType>(0);
    }
}

TEST(SpamdReply, Spamc)
{
    if (::access(spamc_path, X_OK) != 0)
        GTEST_SKIP() << spamc_path << " is not installed";

    // Plain LF line ends, to show that our header block and spamc's own search for the body agree
    // on that style too.
    const std::string lf_message = "Subject: hi\n\nbody\n";
    const std::string unavailable = unavailable_reply();
    const std::string config = config_error_reply();
    const std::string pong = pong_reply();

    // The pointers refer to strings that outlive the table: the constants at the top of the file
    // and the locals just above.
    struct case_t {
        const char* label;
        std::vector<std::string> options;
        std::string input;
        verdict_t verdict;
        const std::string* changed; // the message as the rules left it
        const std::string* error;   // an error reply instead of the verdict
        std::string command;        // as the parser read spamc's request
        int exit_code;
        std::string out;
    };
    // spamc prints the score line itself, with one decimal and a plain LF; the text after it is
    // the content of the reply with its counted CR LF.
    const std::string report_spam = "1.0/0.0\nThe message is recognized as malicious\r\n";
    // With -c the exit code is the verdict, 1 for spam and 0 for ham. In the other modes a good
    // reply exits with 0 even for spam, and the verdict shows only in the output.
    const std::vector<case_t> cases = {
        {"check spam", {"-c"}, original, spam, nullptr, nullptr, "CHECK", 1, "1.0/0.0\n"},
        {"check ham", {"-c"}, original, ham, nullptr, nullptr, "CHECK", 0, "0.0/1.0\n"},
        {"check with score and message",
         {"-c"},
         original,
         make_verdict(true, 12.5f, "Blocked by policy"),
         nullptr,
         nullptr,
         "CHECK",
         1,
         "12.5/0.0\n"},
        {"check with a huge score",
         {"-c"},
         original,
         make_verdict(true, 3e38f),
         nullptr,
         nullptr,
         "CHECK",
         1,
         "1000000000.0/0.0\n"},
        {"symbols", {"-y"}, original, spam, nullptr, nullptr, "SYMBOLS", 0, "TAVRI_SYMBOL"},
        // -R asks for the report of every message, -r only for spam.
        {"report spam", {"-R"}, original, spam, nullptr, nullptr, "REPORT", 0, report_spam},
        {"report ham", {"-R"}, original, ham, nullptr, nullptr, "REPORT", 0, "0.0/1.0\nThe message is clean\r\n"},
        {"report_ifspam spam", {"-r"}, original, spam, nullptr, nullptr, "REPORT_IFSPAM", 0, report_spam},
        // For ham, -r prints nothing and succeeds.
        {"report_ifspam ham", {"-r"}, original, ham, nullptr, nullptr, "REPORT_IFSPAM", 0, ""},
        {"process unchanged", {}, original, ham, nullptr, nullptr, "PROCESS", 0, original},
        {"process changed", {}, original, spam, &repacked, nullptr, "PROCESS", 0, repacked},
        {"headers unchanged", {"--headers"}, original, ham, nullptr, nullptr, "HEADERS", 0, original},
        {"headers changed", {"--headers"}, original, spam, &retagged, nullptr, "HEADERS", 0, retagged},
        {"headers unchanged, LF line ends", {"--headers"}, lf_message, ham, nullptr, nullptr, "HEADERS", 0, lf_message},
        // spamc finds no body to splice and keeps the mail it sent.
        {"headers of a message without body",
         {"--headers"},
         "Subject: hi\r\n",
         ham,
         nullptr,
         nullptr,
         "HEADERS",
         0,
         "Subject: hi\r\n"},
        {"ping", {"-K"}, "", ham, nullptr, &pong, "PING", 0, "SPAMD/1.5 0\n"},
        // spamc reads the error status, then waits for a reply header that
        // never comes: with -x it fails (EX_IOERR) and hands no mail back.
        {"unavailable, check", {"-c"}, original, ham, nullptr, &unavailable, "CHECK", 74, "0/0\n"},
        {"unavailable, process", {}, original, ham, nullptr, &unavailable, "PROCESS", 74, ""},
        {"config, process", {}, original, ham, nullptr, &config, "PROCESS", 74, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Runs on the server thread and holds the row by reference, which is fine because the
        // server is joined before the loop moves on to the next row.
        one_shot_server_t server([&c](Command command, const std::string& message) {
            // An error row, and the ping, answers with fixed bytes whatever the command was;
            // whether the command was read correctly is checked separately below.
            if (c.error)
                return *c.error;
            // No reply becomes an empty string, so the server would close without sending and the
            // row would fail on its exit code or output.
            return verdict_reply(reply_type_of(command), c.verdict, message, c.changed).value_or("");
        });
        const auto result = run_spamc(server.port(), c.options, c.input);
        // Joins the server thread first, so the conversation is over when its result is compared.
        // If spamc never connected, the text is empty and this check says so.
        EXPECT_EQ(server.request(), c.command);
        EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
        EXPECT_EQ(result.out, c.out) << result.err;
    }
}

} // namespace
} // namespace qd::spamd
