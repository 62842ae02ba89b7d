// quild-spamd-bench: a spamd-protocol load generator playing spamc.
//
// Each of --connections threads sends PROCESS requests (spamc's default,
// which carries header changes back; --command CHECK for the short reply)
// one after another, one request per connection as spamc does ("PROCESS
// SPAMC/1.5", "User:",
// "Content-length:", the message, then a half-close), and reads the reply
// to the end. Messages come from the same generated corpus as the milter
// generator. It reports messages per second, request latency (p50, p90,
// p99, max), the replies seen (spam / ham / other) and, given --pid, the
// daemon's CPU time per message and peak resident size; a last line
// starting with "RESULT" carries the numbers for scripts. With
// --own-addresses each thread connects from a loopback address of its own
// (127.0.0.2, 127.0.0.3, ...): from one address, a connection per request
// runs out of ports in TIME_WAIT at 64 clients, and the waits for a free
// port make every server's tail look long.
// Exit status: 0, 1 when any request failed, 2 for bad usage.
#include "bench/load_options.h"
#include "bench/mail_corpus.h"
#include "bench/proc_stats.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace qd::bench;
using clock_type = std::chrono::steady_clock;

struct options_t : load_options_t {
    unsigned size = 4096; // bytes of each message (0: the corpus as generated)
    std::string command = "PROCESS";
    bool own_addresses = false;
};

const char usage[] =
    "usage: quild-spamd-bench (--tcp HOST:PORT | --unix PATH) [--connections N] [--messages N]\n"
    "                         [--warmup N] [--corpus N] [--size BYTES] [--timeout-ms N]\n"
    "                         [--pid PID] [--label TEXT] [--command PROCESS|CHECK] [--own-addresses]\n";

// Reads the command line into `o`; a status when the program is to end.
std::optional<int> parse(int argc, char** argv, options_t& o)
{
    o.connections = 64;
    o.label = "spamd";
    if (const auto status =
            parse_load_options(argc, argv, o,
                               {qd::standin::number_switch("--size", o.size, "bytes of each message (0: as generated)"),
                                qd::standin::text_switch("--command", o.command, "PROCESS or CHECK"),
                                qd::standin::flag_switch("--own-addresses", o.own_addresses,
                                                         "each thread from a loopback address of its own")},
                               usage))
        return status;
    if (o.command != "PROCESS" && o.command != "CHECK")
        throw std::invalid_argument("--command: PROCESS or CHECK");
    return std::nullopt;
}

// The wire form of each corpus message, padded or cut to --size bytes.
std::vector<std::string> requests(const options_t& o)
{
    std::vector<std::string> out;
    for (const mail_t& m : make_corpus(o.corpus, corpus_options_t{})) {
        std::string text;
        for (const auto& [name, value] : m.headers)
            text += name + ": " + value + "\r\n";
        text += "\r\n" + m.body;
        if (o.size) {
            while (text.size() < o.size)
                text += "Padding line of the load generator, plain words only.\r\n";
            text.resize(o.size);
        }
        out.push_back(o.command + " SPAMC/1.5\r\nUser: bench\r\nContent-length: " + std::to_string(text.size()) +
                      "\r\n\r\n" + text);
    }
    return out;
}

// One request and its whole reply; the reply's "Spam:" line decides.
std::string ask(const options_t& o, const std::string& request, const std::string& source)
{
    const int fd = connect_to(o.target, false, source);
    std::string reply;
    try {
        for (std::size_t sent = 0; sent < request.size();) {
            const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                throw std::runtime_error(std::string("send: ") + std::strerror(errno));
            sent += std::size_t(n);
        }
        shutdown(fd, SHUT_WR);
        char buffer[4096];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, int(o.timeout_ms)) <= 0)
                throw std::runtime_error("reply timed out");
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n < 0)
                throw std::runtime_error(std::string("read: ") + std::strerror(errno));
            if (n == 0)
                break;
            reply.append(buffer, std::size_t(n));
        }
    } catch (...) {
        close(fd);
        throw;
    }
    close(fd);
    const std::string head = reply.substr(0, reply.find("\r\n\r\n"));
    if (head.find("Spam: true") != std::string::npos)
        return "spam";
    if (head.find("Spam: false") != std::string::npos)
        return "ham";
    return "other";
}

struct worker_t {
    std::vector<double> latency_ms;
    unsigned spam = 0, ham = 0, other = 0;
    std::string error;
};

} // namespace

int main(int argc, char** argv)
{
    options_t o;
    try {
        if (const auto status = parse(argc, argv, o))
            return *status;
    } catch (const std::exception& e) {
        std::cerr << "quild-spamd-bench: " << e.what() << "\n";
        return qd::standin::usage_error(usage);
    }
    const std::vector<std::string> wire = requests(o);
    std::vector<worker_t> workers(o.connections);
    std::barrier<> start(std::ptrdiff_t(o.connections) + 1);
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < o.connections; ++t) {
        threads.emplace_back([&, t] {
            worker_t& w = workers[t];
            // 127.0.0.2 up to 127.0.0.255, then round again.
            const std::string source =
                o.own_addresses && o.target.is_tcp() ? "127.0.0." + std::to_string(2 + t % 254) : std::string();
            bool arrived = false;
            try {
                for (unsigned i = 0; i < o.warmup + o.messages; ++i) {
                    if (i == o.warmup) {
                        arrived = true;
                        start.arrive_and_wait();
                    }
                    const auto begin = clock_type::now();
                    const std::string verdict = ask(o, wire[(t * 7919 + i) % wire.size()], source);
                    if (i < o.warmup)
                        continue;
                    w.latency_ms.push_back(
                        std::chrono::duration<double, std::milli>(clock_type::now() - begin).count());
                    (verdict == "spam" ? w.spam : verdict == "ham" ? w.ham : w.other)++;
                }
            } catch (const std::exception& e) {
                w.error = e.what();
            }
            if (!arrived)
                start.arrive_and_drop();
        });
    }
    start.arrive_and_wait();
    const double cpu_before = o.pid ? cpu_seconds(o.pid) : -1;
    const auto begin = clock_type::now();
    for (auto& t : threads)
        t.join();
    const double seconds = std::chrono::duration<double>(clock_type::now() - begin).count();
    const double cpu_after = o.pid ? cpu_seconds(o.pid) : -1;

    std::vector<double> all;
    unsigned spam = 0, ham = 0, other = 0, failed = 0;
    for (const auto& w : workers) {
        all.insert(all.end(), w.latency_ms.begin(), w.latency_ms.end());
        spam += w.spam;
        ham += w.ham;
        other += w.other;
        if (!w.error.empty()) {
            ++failed;
            std::cerr << "quild-spamd-bench: " << w.error << "\n";
        }
    }
    std::sort(all.begin(), all.end());
    const double rate = seconds > 0 ? double(all.size()) / seconds : 0;
    const double cpu_us = o.pid && !all.empty() ? (cpu_after - cpu_before) * 1e6 / double(all.size()) : -1;
    const long rss = o.pid ? peak_rss_kb(o.pid) : -1;
    const std::string sizes = o.size ? std::to_string(o.size) + "-byte" : "corpus";
    std::printf("%s: %u connection(s), %zu %s messages in %.2f s: %.1f messages/s\n", o.label.c_str(), o.connections,
                all.size(), sizes.c_str(), seconds, rate);
    std::printf("  latency p50 %.3f  p90 %.3f  p99 %.3f  max %.3f ms; spam %u, ham %u, other %u\n", percentile(all, 50),
                percentile(all, 90), percentile(all, 99), all.empty() ? 0 : all.back(), spam, ham, other);
    if (o.pid)
        std::printf("  daemon %ld: CPU per message %.0f us, peak RSS (VmHWM) %ld kB\n", o.pid, cpu_us, rss);
    std::printf("RESULT label=%s connections=%u messages=%zu seconds=%.3f msgs_per_s=%.1f p50_ms=%.3f p99_ms=%.3f "
                "cpu_us_per_msg=%.0f vmhwm_kb=%ld failed=%u\n",
                o.label.c_str(), o.connections, all.size(), seconds, rate, percentile(all, 50), percentile(all, 99),
                cpu_us, rss, failed);
    return failed ? 1 : 0;
}
