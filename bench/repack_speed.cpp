// quild-repack-bench: the repack of one large attachment in-process (the
// rules engine over a private I/O service, the shipped templates, a
// password archive), beside `gzip -6` over the same bytes.
//
//   quild-repack-bench [--mib N] [--content mixed|random|text] [--rounds N]
//
// For the message passed unchanged and for the same message repacked it
// prints the wall time from the start of the processing to its
// completion, the event loop's worst wait meanwhile (the start of the
// processing, which parses the message inside the call, counts as a
// wait; a 1 ms timer on the loop stands for the other connections), and
// the peak resident size above the size before the message existed, also
// as a multiple of the message. The message is kept as the milter front
// end keeps it (the received text stays beside the parsed one). Each
// measurement runs in a child process of its own; times are the best of
// the rounds, sizes those of the first.
//
// Targets (not checked here): repack time at most twice
// gzip -6 plus the pass-through time; peak at most 3 times the message;
// worst wait at most 100 ms.
#include "bench/proc_stats.h"
#include "framework/log.h"
#include "mime/codec.h"
#include "repack/templates.h"
#include "rules/engine.h"
#include "rules/test_host.h"
#include "testing/standin_main.h"

#include <boost/asio/steady_timer.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

namespace {

using clock_type = std::chrono::steady_clock;
using qd::rules::testing::test_host_t;

double ms_since(clock_type::time_point start)
{
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

// Data like an executable: blocks of noise (packed code, resources) between
// blocks of repeating structure (tables, padding, strings).
std::string make_data(std::size_t size, const std::string& content)
{
    std::mt19937_64 random(42);
    std::string data;
    data.reserve(size);
    const std::string words = "MZ kernel32.dll GetProcAddress LoadLibraryA .text .rdata .reloc \x00\x00\x00\x00 ";
    std::size_t block = 0;
    while (data.size() < size) {
        const bool noise = content == "random" || (content == "mixed" && block % 2 == 0);
        for (std::size_t i = 0; i < 4096 && data.size() < size; ++i) {
            if (noise)
                data += static_cast<char>(random() & 0xff);
            else if (content == "text")
                data += static_cast<char>(' ' + random() % 64);
            else
                data += words[(i + block) % words.size()] ^ static_cast<char>(random() % 4 == 0);
        }
        ++block;
    }
    return data;
}

std::string make_message(const std::string& data)
{
    return "From: sender@example.com\r\nTo: rcpt@example.org\r\nSubject: setup\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"bench-b1\"\r\n\r\n--bench-b1\r\n"
           "Content-Type: text/plain\r\n\r\nthe installer\r\n--bench-b1\r\n"
           "Content-Type: application/octet-stream\r\n"
           "Content-Disposition: attachment; filename=\"setup.exe\"\r\n"
           "Content-Transfer-Encoding: base64\r\n\r\n" +
           qd::mime::codec::base64_t::encode(data) + "\r\n--bench-b1--\r\n";
}

struct result_t {
    double wall_ms = 0;
    double worst_wait_ms = 0;
    long peak_above_kb = 0;
    std::size_t output = 0;
};

// One processing of a freshly made message, in this process.
result_t measure(const std::string& data, const std::string& rules)
{
    test_host_t host;
    host.configuration.set_templates_dir(QD_SOURCE_DIR "/templates");
    host.configuration.mutable_report_languages()->add_item("en");
    host.configuration.mutable_report_languages()->add_item("de");
    host.configuration.mutable_repack_password()->set_type(qz::Password::PLAIN);
    host.configuration.mutable_repack_password()->set_password("bench");
    qd::templates::load_templates(QD_SOURCE_DIR "/templates/server");
    host.translation_map = qd::templates::load_translations(QD_SOURCE_DIR "/templates", {"en", "de"});
    qd::rules::engine_t engine(host);
    const auto processor = engine.create_processor(qd::frontend_kind_t::milter);
    const auto shared = std::make_shared<const qz::RuleSet>(qd::rules::testing::parse_rules(rules));

    const long idle = qd::bench::status_kb(getpid(), "VmRSS:");
    qd::bench::reset_peak_rss();
    result_t r;
    {
        qd::rules::processing_task_data_t task;
        task.message = make_message(data);
        task.keep_received = true;
        task.rule_set.emplace(shared);
        bool done = false;
        boost::asio::steady_timer timer(host.io_service);
        auto due = clock_type::now();
        std::function<void()> tick = [&] {
            due = clock_type::now() + std::chrono::milliseconds(1);
            timer.expires_at(due);
            timer.async_wait([&](const boost::system::error_code& e) {
                if (e || done)
                    return;
                r.worst_wait_ms = std::max(
                    r.worst_wait_ms,
                    std::max(0.0, -std::chrono::duration<double, std::milli>(due - clock_type::now()).count()));
                tick();
            });
        };
        const auto start = clock_type::now();
        processor(&task, [&](qd::rules::processing_result_t& processed) {
            const std::exception_ptr& error = processed.error;
            if (error)
                std::fprintf(stderr, "quild-repack-bench: the processing failed\n");
            done = true;
            timer.cancel();
        });
        r.worst_wait_ms = ms_since(start);
        tick();
        host.io_service.run();
        r.wall_ms = ms_since(start);
        r.output = task.message ? task.message->size() : 0;
    }
    r.peak_above_kb = qd::bench::peak_rss_kb(getpid()) - idle;
    return r;
}

// `measure` in a child, so that no run inherits another's heap.
result_t in_child(const std::string& data, const std::string& rules)
{
    int fds[2];
    if (pipe(fds) != 0)
        std::exit(1);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const result_t r = measure(data, rules);
        if (write(fds[1], &r, sizeof r) != static_cast<ssize_t>(sizeof r))
            _exit(1);
        _exit(0);
    }
    close(fds[1]);
    result_t r;
    if (read(fds[0], &r, sizeof r) != static_cast<ssize_t>(sizeof r))
        std::fprintf(stderr, "quild-repack-bench: a measurement failed\n");
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return r;
}

double gzip_ms(const std::string& data)
{
    char path[] = "/tmp/quild-repack-bench-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0 || write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()))
        std::exit(1);
    close(fd);
    const auto start = clock_type::now();
    const int status = std::system(("gzip -6 -c " + std::string(path) + " > /dev/null").c_str());
    const double ms = ms_since(start);
    unlink(path);
    return status == 0 ? ms : -1;
}

} // namespace

int main(int argc, char** argv)
{
    std::size_t mib = 30;
    std::string content = "mixed";
    int rounds = 3;
    if (const auto status = qd::standin::read_switches(
            argc, argv,
            {qd::standin::number_switch("--mib", mib, "attachment size, in MiB (30)"),
             qd::standin::text_switch("--content", content, "what the attachment holds (mixed)"),
             qd::standin::number_switch("--rounds", rounds, "rounds, the best of which is printed (3)")},
            "usage: quild-repack-bench [--mib N] [--content KIND] [--rounds N]\n"))
        return *status;
    rounds = std::max(1, rounds);
    cf_log_t::level_ = cf_log_t::Warning;
    const std::string data = make_data(mib << 20, content);
    const std::size_t message_size = make_message(data).size();
    const std::string pass = "rule { action { pass {} } }";
    const std::string repack = R"(
        rule { condition { attachment_name_match { item: "\\.exe$" } } action { repack_as_match {} } }
        rule { action { pass {} } })";

    double gzip = 1e300;
    result_t through, packed;
    for (int round = 0; round < rounds; ++round) {
        gzip = std::min(gzip, gzip_ms(data));
        const result_t t = in_child(data, pass);
        const result_t p = in_child(data, repack);
        if (round == 0) {
            through = t;
            packed = p;
        }
        through.wall_ms = std::min(through.wall_ms, t.wall_ms);
        through.worst_wait_ms = std::min(through.worst_wait_ms, t.worst_wait_ms);
        packed.wall_ms = std::min(packed.wall_ms, p.wall_ms);
        packed.worst_wait_ms = std::min(packed.worst_wait_ms, p.worst_wait_ms);
    }
    const double message_kb = double(message_size) / 1024;
    std::printf("attachment %zu MiB (%s), message %.1f MB, best of %d rounds\n", mib, content.c_str(),
                message_size / 1e6, rounds);
    std::printf("gzip -6 over the attachment: %8.0f ms\n", gzip);
    std::printf("%-12s %10s %12s %14s %8s %12s\n", "run", "wall ms", "worst wait", "peak above MB", "x msg",
                "output MB");
    for (const auto& [label, r] : {std::pair<const char*, result_t>{"pass", through}, {"repack", packed}})
        std::printf("%-12s %10.0f %12.1f %14.1f %8.2f %12.1f\n", label, r.wall_ms, r.worst_wait_ms,
                    r.peak_above_kb / 1024.0, r.peak_above_kb / message_kb, r.output / 1e6);
    std::printf("repack target: %.0f ms (2 x gzip -6 + pass-through); repack minus pass-through: %.0f ms = %.2f x "
                "gzip -6\n",
                2 * gzip + through.wall_ms, packed.wall_ms - through.wall_ms,
                (packed.wall_ms - through.wall_ms) / gzip);
    return 0;
}
