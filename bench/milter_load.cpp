// quild-milter-bench: a milter load generator playing the MTA.
//
// Each of --connections threads opens a milter connection over TCP or a
// local socket, negotiates options and then sends whole SMTP transactions
// (MAIL, RCPT, DATA, header fields, end of headers, body chunks, end of
// body) of generated mail, waiting for the daemon's reply to every command
// as an MTA does with protocol flags 0, and reading the replies to the end
// of body (header changes, progress) up to the final one. Transactions on
// one connection are separated by ABORT; after --session messages the
// connection ends with QUIT and a new one is opened. Every command leaves
// in one socket write with the macros before it, and the generator sets
// TCP_NODELAY, so that what is measured is the daemon's reply path;
// --split-writes (one write per frame) and --nagle (no TCP_NODELAY) play
// an MTA that does neither.
//
// It reports messages per second, the latency of whole transactions and of
// end of body to verdict (p50, p90, p99, max), the verdicts seen and, given
// --pid, the daemon's peak resident size (VmHWM). A last line starting with
// "RESULT" carries the same numbers as key=value pairs for scripts.
// Exit status: 0, 1 when any transaction failed, 2 for bad usage.
#include "bench/load_options.h"
#include "bench/mail_corpus.h"
#include "bench/milter_wire.h"
#include "bench/proc_stats.h"

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace qd::bench;
using clock_type = std::chrono::steady_clock;

struct options_t : load_options_t {
    // Warm-up transactions count towards this limit too.
    unsigned session = 20; // transactions per milter connection
    bool split_writes = false;
    bool nagle = false;
    corpus_options_t mail;
};

const char usage[] = "usage: quild-milter-bench (--tcp HOST:PORT | --unix PATH) [--connections N]\n"
                     "                          [--messages N] [--warmup N] [--session N] [--corpus N]\n"
                     "                          [--change-ratio R] [--reject-ratio R] [--seed N]\n"
                     "                          [--timeout-ms N] [--pid PID] [--label TEXT]\n"
                     "                          [--split-writes] [--nagle]\n"
                     "  --messages N   timed transactions per connection (default 200)\n"
                     "  --warmup N     untimed transactions per connection before (default 10)\n"
                     "  --session N    transactions per milter connection before QUIT (default 20)\n"
                     "  --pid PID      report the peak resident size (VmHWM) of the daemon\n"
                     "  --split-writes send every frame in a write of its own (macros apart)\n"
                     "  --nagle        leave Nagle's algorithm on (no TCP_NODELAY)\n";

// A switch reading a ratio from 0 to 1 into `value`.
qd::standin::standin_switch_t ratio_switch(std::string name, double& value, std::string description)
{
    // The lambda keeps a reference to `value`, so the options object must outlive the reading of
    // the command line.
    return {std::move(name), true,
            [&value](const std::string& text) {
                char* end = nullptr;
                const double v = std::strtod(text.c_str(), &end);
                // Refuses text without a number, text with something after the number ("0.5x")
                // and, through the negated range test, NaN, for which both comparisons are false.
                if (end == text.c_str() || *end || !(v >= 0 && v <= 1))
                    return false;
                value = v;
                return true;
            },
            false, std::move(description)};
}

// Reads the command line into `o`; a status when the program is to end.
std::optional<int> parse_options(int argc, char** argv, options_t& o)
{
    using qd::standin::flag_switch, qd::standin::number_switch;
    if (const auto status =
            parse_load_options(argc, argv, o,
                               {number_switch("--session", o.session, "transactions per connection before QUIT"),
                                number_switch("--seed", o.mail.seed, "seed of the generated corpus"),
                                ratio_switch("--change-ratio", o.mail.change_ratio, "share of messages a rule changes"),
                                ratio_switch("--reject-ratio", o.mail.reject_ratio, "share of messages a rule rejects"),
                                flag_switch("--split-writes", o.split_writes, "a write of its own for every frame"),
                                flag_switch("--nagle", o.nagle, "leave Nagle's algorithm on")},
                               usage))
        return status;
    if (o.session == 0)
        throw std::invalid_argument("--session must be positive");
    // The default label depends on the kind of target, which is known only once all switches have
    // been read.
    if (o.label.empty())
        o.label = o.target.is_tcp() ? "tcp" : "unix";
    return std::nullopt;
}

// A connected, non-blocking socket; throws wire_error.
int open_connection(const options_t& o)
{
    int fd = -1;
    try {
        fd = connect_to(o.target, o.nagle);
    } catch (const std::exception& e) {
        // Connection failures take the same exception type as protocol failures. The socket turns
        // non-blocking only after this, so the connect itself is an ordinary blocking one.
        throw wire_error(e.what());
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// Timings of one transaction. transaction_ms runs from before the ABORT, if one is sent, to the
// final reply; verdict_ms runs from just before the end of body is written to that same reply.
struct sample_t {
    double transaction_ms;
    double verdict_ms;
    unsigned round_trips; // commands answered, the end of body included
};

// What one connection's thread collects. Each thread writes only its own element and main() reads
// it after the join, so no lock is needed. The samples cover timed transactions only, while
// verdicts, changes and progress include the warm-up.
struct worker_result_t {
    std::vector<sample_t> samples;
    std::map<std::string, unsigned> verdicts;
    unsigned changes = 0;
    unsigned progress = 0;
    // Empty unless the worker stopped early; main() counts a connection as failed by this text.
    std::string error;
};

// One milter connection seen from the MTA's side. The constructor connects; open() must come next
// and once, then transaction() as often as wanted, then quit(). Each step clears out_, builds its
// frames there and sends them. An unexpected reply throws wire_error, after which the session is
// only fit to be destroyed.
class session_t {
public:
    session_t(const options_t& o, unsigned id)
        : split_writes_(o.split_writes), timeout_(o.timeout_ms), fd_(open_connection(o)), replies_(fd_, timeout_),
          id_(id)
    {
    }
    // Closes the socket without a QUIT, which is what happens when an exception ends the session
    // early.
    ~session_t() { ::close(fd_); }
    session_t(const session_t&) = delete;
    session_t& operator=(const session_t&) = delete;

    void open()
    {
        // SMFIF_ADDHDRS | CHGBODY | ADDRCPT | DELRCPT | CHGHDRS | QUARANTINE
        out_.clear();
        // Offers version 6 and the six actions named above (bits 0x01 to 0x20, together 0x3f).
        // Protocol flags 0 offer no step to be skipped and no reply to be left out, which the
        // strict send-and-wait pattern below relies on.
        out_.optneg(6, 0x3f, 0);
        send();
        const reply_t r = replies_.next();
        // The payload must be three 32-bit words: version, actions and protocol flags. Their
        // values are not compared with the offer.
        if (r.code != 'O' || r.payload.size() != 12)
            throw wire_error("option negotiation: unexpected reply " + describe(r));
        out_.clear();
        out_.macros('C', {{"j", "mail.corp.example"}, {"{daemon_name}", "bench"}});
        // The client port is made up from the id; the remainder keeps it between 40000 and 59999,
        // within 16 bits.
        out_.connect("client" + std::to_string(id_) + ".example", std::uint16_t(40000 + id_ % 20000), "192.0.2.10");
        expect_continue("CONNECT");
        out_.clear();
        out_.macros('H', {{"{tls_version}", "TLSv1.3"}});
        // The protocol wants the string NUL-terminated, and the NUL has to be added as a character
        // because a std::string built from a literal stops before it.
        out_.command('H', std::string("client.example") + '\0');
        expect_continue("HELO");
    }

    // One whole transaction; fills the sample and the verdict counts.
    void transaction(const mail_t& m, bool abort_first, sample_t& sample, worker_result_t& result)
    {
        const auto begin = clock_type::now();
        // Starts at 1 for the end of body, which does not pass through expect_continue(). Two
        // recipients, ten header fields and one body chunk give 1 + MAIL 1 + RCPT 2 + DATA 1 +
        // HEADER 10 + EOH 1 + BODY 1 = 17.
        round_trips_ = 1;
        // ABORT drops the previous transaction but keeps the connection. It has no reply, so it is
        // neither waited for nor counted; waiting here would run into the time-out.
        if (abort_first) {
            out_.clear();
            out_.command('A');
            send();
        }
        out_.clear();
        out_.macros('M', {{"{mail_addr}", m.sender}, {"i", queue_id()}});
        out_.envelope('M', m.sender);
        expect_continue("MAIL");
        for (const auto& r : m.recipients) {
            out_.clear();
            out_.macros('R', {{"{rcpt_addr}", r}});
            out_.envelope('R', r);
            expect_continue("RCPT");
        }
        out_.clear();
        out_.command('T');
        expect_continue("DATA");
        for (const auto& [name, value] : m.headers) {
            out_.clear();
            out_.header(name, value);
            expect_continue("HEADER");
        }
        out_.clear();
        out_.command('N');
        expect_continue("EOH");
        // substr() shortens the last chunk to what is left, so a body of two and a half chunks
        // takes three frames. An empty body sends no BODY command.
        for (std::size_t at = 0; at < m.body.size(); at += frame_builder_t::body_chunk_size) {
            out_.clear();
            out_.command('B', std::string_view(m.body).substr(at, frame_builder_t::body_chunk_size));
            expect_continue("BODY");
        }
        out_.clear();
        out_.command('E');
        // Taken before the write, so the verdict latency includes sending the end of body.
        const auto eob = clock_type::now();
        send();
        // The end of body may bring many replies. Modifications and progress use `continue` to
        // read the next one; a final verdict leaves the switch and reaches the `break` that ends
        // the loop.
        for (;;) {
            const reply_t r = replies_.next();
            switch (r.code) {
            case 'h':
            case 'm':
            case 'b':
            case '+':
            case '-':
            case 'q':
            case 'i':
            case 'e':
                ++result.changes;
                continue;
            case 'p':
                ++result.progress;
                continue;
            case 'a':
            case 'c':
            case 'd':
            case 'r':
            case 't':
                ++result.verdicts[std::string(1, r.code)];
                break;
            case 'y':
                // A reply with its own SMTP text is counted by its three-digit code, so "550 5.7.1
                // ..." goes under "y 550".
                ++result.verdicts["y " + r.payload.substr(0, 3)];
                break;
            default:
                throw wire_error("end of body: unexpected reply " + describe(r));
            }
            break;
        }
        const auto end = clock_type::now();
        sample.transaction_ms = std::chrono::duration<double, std::milli>(end - begin).count();
        sample.verdict_ms = std::chrono::duration<double, std::milli>(end - eob).count();
        sample.round_trips = round_trips_;
    }

    void quit()
    {
        out_.clear();
        out_.command('Q');
        send();
        // Waiting for the daemon to close keeps the old connection from overlapping with the one
        // the worker may open next.
        if (!replies_.wait_eof())
            throw wire_error("QUIT: the daemon did not close the connection");
    }

private:
    static std::string describe(const reply_t& r)
    {
        std::string text = "'";
        if (r.code >= 32 && r.code < 127)
            text += r.code;
        else
            text += "\\x" + std::to_string(unsigned(static_cast<unsigned char>(r.code)));
        text += "' (" + std::to_string(r.payload.size()) + " payload bytes)";
        return text;
    }

    // The 'x' keeps pairs apart: connection 1 with message 12 gives Q1x12, connection 11 with
    // message 2 gives Q11x2. The counter belongs to the session, so ids start over after a
    // reconnect.
    std::string queue_id()
    {
        std::string id = std::to_string(id_);
        id += 'x';
        id += std::to_string(++queue_);
        return "Q" + id;
    }

    void send()
    {
        if (!split_writes_) {
            write_all(fd_, out_.bytes(), timeout_);
            return;
        }
        std::size_t begin = 0;
        // frame_ends() holds the offset just past each frame. Ends of 40 and 75 give the writes
        // [0, 40) and [40, 75).
        for (const std::size_t end : out_.frame_ends()) {
            write_all(fd_, std::string_view(out_.bytes()).substr(begin, end - begin), timeout_);
            begin = end;
        }
    }

    // Sends what out_ holds and insists on "continue". A daemon that rejects or accepts before the
    // end of body therefore ends this connection's run as a failure instead of being counted as a
    // verdict.
    void expect_continue(const char* command)
    {
        ++round_trips_;
        send();
        const reply_t r = replies_.next();
        if (r.code != 'c')
            throw wire_error(std::string(command) + ": unexpected reply " + describe(r));
    }

    bool split_writes_;
    std::chrono::milliseconds timeout_;
    // Must stay declared before replies_, as timeout_ must: members are initialised in declaration
    // order, and the reader is built from both.
    int fd_;
    reply_reader_t replies_;
    frame_builder_t out_;
    unsigned id_;
    unsigned queue_ = 0;
    unsigned round_trips_ = 0;
};

// Body of one connection's thread: runs warm-up and timed transactions in one loop, meeting the
// others at the barrier in between, and replaces the session whenever its quota is used up.
void run_worker(const options_t& o, unsigned id, const std::vector<mail_t>& corpus, std::barrier<>& start,
                worker_result_t& result)
{
    // Declared outside the try block because the code after the handler must know whether the
    // barrier still expects this thread.
    bool arrived = false;
    try {
        std::unique_ptr<session_t> session;
        unsigned in_session = 0;
        // Staggers the starting points so that connections do not all send the same message at
        // once. With 64 messages, connection 1 starts at 7 and connection 10 at 70 % 64 = 6.
        std::size_t next = id * 7;
        const unsigned total = o.warmup + o.messages;
        result.samples.reserve(o.messages);
        for (unsigned i = 0; i < total; ++i) {
            // Reached in every run that does not fail earlier, as --messages is at least 1. With a
            // warm-up of 0 the first connection is opened after the barrier, inside the timed
            // span.
            if (i == o.warmup) {
                arrived = true;
                start.arrive_and_wait();
            }
            // Reconnecting takes wall-clock time but falls into no sample. With the defaults, 210
            // transactions at 20 a session use 11 connections.
            if (session && in_session == o.session) {
                session->quit();
                session.reset();
            }
            if (!session) {
                session = std::make_unique<session_t>(o, id);
                session->open();
                in_session = 0;
            }
            sample_t s{};
            session->transaction(corpus[next++ % corpus.size()], in_session > 0, s, result);
            ++in_session;
            if (i >= o.warmup)
                result.samples.push_back(s);
        }
        if (session)
            session->quit();
    } catch (const std::exception& e) {
        // An exception leaving a thread function would terminate the whole program, so it becomes
        // a text for main(). Samples taken before it are kept.
        result.error = "connection " + std::to_string(id) + ": " + e.what();
    }
    // A worker that failed during warm-up still has to arrive, or main() and the other threads
    // would wait for ever. One that has passed the barrier must not arrive again.
    if (!arrived)
        start.arrive_and_drop();
}

} // namespace

int main(int argc, char** argv)
{
    options_t o;
    try {
        if (const auto status = parse_options(argc, argv, o))
            return *status;
    } catch (const std::exception& e) {
        std::cerr << "quild-milter-bench: " << e.what() << "\n";
        return qd::standin::usage_error(usage);
    }

    const std::vector<mail_t> corpus = make_corpus(o.corpus, o.mail);
    std::size_t corpus_bytes = 0;
    for (const auto& m : corpus)
        corpus_bytes += m.body.size();

    // Sized in full before any thread starts, since each thread holds a reference to its element
    // and growing the vector would move them.
    std::vector<worker_result_t> results(o.connections);
    // One more than the workers, for main() itself, so that its clock starts when they are
    // released.
    std::barrier<> start(std::ptrdiff_t(o.connections) + 1);
    std::vector<std::thread> threads;
    threads.reserve(o.connections);
    for (unsigned i = 0; i < o.connections; ++i)
        threads.emplace_back(run_worker, std::cref(o), i, std::cref(corpus), std::ref(start), std::ref(results[i]));
    start.arrive_and_wait();
    // Every connection has finished its warm-up here.
    const double cpu_before = o.pid ? cpu_seconds(o.pid) : -1;
    const auto begin = clock_type::now();
    for (auto& t : threads)
        t.join();
    // Runs until the slowest connection has ended, with reconnects and final QUITs included.
    const double seconds = std::chrono::duration<double>(clock_type::now() - begin).count();

    std::vector<double> transaction, verdict;
    std::map<std::string, unsigned> verdicts;
    unsigned changes = 0, progress = 0, failed = 0;
    double round_trips = 0;
    for (const auto& r : results) {
        for (const auto& s : r.samples) {
            transaction.push_back(s.transaction_ms);
            verdict.push_back(s.verdict_ms);
            round_trips += s.round_trips;
        }
        for (const auto& [k, v] : r.verdicts)
            verdicts[k] += v;
        changes += r.changes;
        progress += r.progress;
        if (!r.error.empty()) {
            // Counts connections, not transactions; a worker stops at its first error.
            ++failed;
            std::cerr << "quild-milter-bench: " << r.error << "\n";
        }
    }
    // Ascending order is what makes back() the maximum in the report below.
    std::sort(transaction.begin(), transaction.end());
    std::sort(verdict.begin(), verdict.end());
    // Only completed timed transactions count: 800 of them in 2 s give 400 messages/s.
    const double rate = seconds > 0 ? double(transaction.size()) / seconds : 0;
    if (!transaction.empty())
        round_trips /= double(transaction.size());
    const long rss = o.pid ? peak_rss_kb(o.pid) : -1;
    // CPU time used since the warm-up, spread over the timed messages: 0.4 s over 800 messages is
    // 500 us. Without --pid this and the resident size are reported as -1.
    const double cpu_us =
        o.pid && !transaction.empty() ? (cpu_seconds(o.pid) - cpu_before) * 1e6 / double(transaction.size()) : -1;

    std::printf("%s: %u connection(s), %zu messages in %.2f s: %.1f messages/s\n", o.label.c_str(), o.connections,
                transaction.size(), seconds, rate);
    std::printf("  corpus: %u messages, mean body %.1f KB; %.1f answered commands per transaction\n", o.corpus,
                double(corpus_bytes) / o.corpus / 1024, round_trips);
    auto line = [](const char* what, const std::vector<double>& v) {
        std::printf("  %-22s p50 %8.3f  p90 %8.3f  p99 %8.3f  max %8.3f ms\n", what, percentile(v, 50),
                    percentile(v, 90), percentile(v, 99), v.empty() ? 0 : v.back());
    };
    line("transaction latency:", transaction);
    line("end of body->verdict:", verdict);
    std::printf("  verdicts:");
    for (const auto& [k, v] : verdicts)
        std::printf(" %s=%u", k.c_str(), v);
    std::printf("; header/body changes %u; progress replies %u\n", changes, progress);
    if (o.pid)
        std::printf("  daemon %ld peak RSS (VmHWM): %ld kB; CPU per message %.0f us\n", o.pid, rss, cpu_us);
    std::printf("RESULT label=%s connections=%u messages=%zu seconds=%.3f msgs_per_s=%.1f p50_ms=%.3f p90_ms=%.3f "
                "p99_ms=%.3f max_ms=%.3f eob_p50_ms=%.3f eob_p90_ms=%.3f eob_p99_ms=%.3f round_trips=%.2f changes=%u "
                "failed=%u vmhwm_kb=%ld cpu_us_per_msg=%.0f\n",
                o.label.c_str(), o.connections, transaction.size(), seconds, rate, percentile(transaction, 50),
                percentile(transaction, 90), percentile(transaction, 99), transaction.empty() ? 0 : transaction.back(),
                percentile(verdict, 50), percentile(verdict, 90), percentile(verdict, 99), round_trips, changes, failed,
                rss, cpu_us);
    return failed ? 1 : 0;
}
