// quild-rules-growth: the cost of judging one message against its size and
// against the number of rules, in-process (the rules engine over a private
// I/O service, no sockets), so that growth that is not linear shows alone.
//
//   quild-rules-growth [--rules-only | --sizes-only | --corpus-only] [--max-rules N] [--max-size BYTES]
//                      [--no-prefilter] [--profile-rules N [--profile-messages M]]
//
// --profile-rules judges the 5 KB message of the rules series M times
// (100 by default) against N rules in this process, no child and no other
// series, for a profiler such as callgrind: two runs with different M,
// their difference divided by the difference of M, give the instructions
// per message without the start-up and the database build.
//
// The corpus series judges the spamd benchmark's messages (the generated
// corpus cut to 4 KB) against the benchmark's rules (bench/milter-bench.conf),
// in a loop: the rules engine's share of the daemon's CPU per request.
//
// The rules series runs with the text prefilter and without it (exact
// searches only) side by side; --no-prefilter turns it off everywhere.
//
// Each measurement runs in a child process of its own: the CPU time is the
// median of its repetitions, the peak resident size that of the child
// (minus its size once the rule set is ready, before the message is
// judged), so runs do not inherit each other's heap. Rows print the cost per rule or per megabyte next to
// the cost, so a quadratic step reads as a growing ratio. Logging is at
// Warning, as a production daemon runs: Debug lines are not built.
#include "bench/mail_corpus.h"
#include "bench/proc_stats.h"
#include "framework/log.h"
#include "rules/engine.h"
#include "rules/patterns/rule_set_prefilter.h"
#include "rules/test_host.h"
#include "testing/standin_main.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace {

using qd::rules::testing::test_host_t;

double cpu_ms()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// A text line of ordinary words, about 70 bytes.
const char* const line = "Quarterly figures attached, please review the numbers before Friday.\r\n";

std::string header(const std::string& type)
{
    return "From: alice@client.test\r\nTo: bob@example.test\r\nSubject: figures\r\n"
           "Message-ID: <growth@client.test>\r\nMIME-Version: 1.0\r\nContent-Type: " +
           type + "\r\n\r\n";
}

std::string plain_message(std::size_t size)
{
    std::string text = header("text/plain; charset=us-ascii");
    while (text.size() < size)
        text += line;
    return text;
}

// The same words with accented letters (and, in windows-1252, its
// typographic quotes), in a single-byte charset the text conditions convert.
std::string single_byte_message(std::size_t size, const char* charset, const char* text_line)
{
    std::string text = header(std::string("text/plain; charset=") + charset);
    while (text.size() < size)
        text += text_line;
    return text;
}

std::string latin1_message(std::size_t size)
{
    return single_byte_message(size, "iso-8859-1",
                               "Quartalszahlen anbei, bitte pr\xfc"
                               "fen Sie die Betr\xe4"
                               "ge vor Freitag. D\xe9j\xe0 vu.\r\n");
}

std::string windows1252_message(std::size_t size)
{
    return single_byte_message(
        size, "windows-1252",
        "\x93Quarterly\x94 figures \x96 please review the caf\xe9 numbers \x80 before Friday.\r\n");
}

std::string base64_message(std::size_t size)
{
    std::string text = header("multipart/mixed; boundary=\"b1\"") +
                       "--b1\r\nContent-Type: text/plain\r\n\r\nsee attachment\r\n"
                       "--b1\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
                       "Content-Disposition: attachment; filename=\"data.bin\"\r\n\r\n";
    const std::string row = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5ejAxMjM0\r\n";
    while (text.size() < size)
        text += row;
    return text + "--b1--\r\n";
}

// As many parts as the parser reads (at most 990 of its 1,000) of about
// 64 bytes or more each, so that the row times the walk over many parts
// and not the scan-limit ending a message past the bound takes.
std::string many_parts_message(std::size_t size)
{
    const std::size_t parts = std::clamp<std::size_t>(size / 64, 1, 990);
    const std::string line = "short part of many\r\n";
    const std::size_t lines = std::max<std::size_t>(1, size / parts / line.size());
    std::string body;
    for (std::size_t i = 0; i < lines; ++i)
        body += line;
    std::string text = header("multipart/mixed; boundary=\"b1\"");
    text.reserve(size + parts * 64);
    for (std::size_t i = 0; i < parts; ++i)
        text += "--b1\r\nContent-Type: text/plain\r\n\r\n" + body;
    return text + "--b1--\r\n";
}

qz::RuleSet header_and_body_rules(int count)
{
    qz::RuleSet rules;
    for (int i = 0; i < count; ++i) {
        qz::Rule* rule = rules.add_rule();
        auto* condition = rule->add_condition();
        if (i % 2 == 0)
            condition->mutable_header_match()->add_item("^subject: .*never-seen-" + std::to_string(i));
        else
            condition->mutable_body_match()->add_item("never-seen-body-" + std::to_string(i));
        rule->mutable_action()->mutable_reject()->set_description("growth");
    }
    rules.add_rule()->mutable_action()->mutable_pass();
    return rules;
}

// The rules of bench/milter-bench.conf.
qz::RuleSet benchmark_rules()
{
    qz::RuleSet rules;
    const auto add = [&](bool header, const std::string& pattern) {
        qz::Rule* rule = rules.add_rule();
        auto* condition = rule->add_condition();
        if (header)
            condition->mutable_header_match()->add_item(pattern);
        else
            condition->mutable_body_match()->add_item(pattern);
        return rule->mutable_action();
    };
    add(false, "QUILD-BENCH-REJECT")->mutable_reject()->set_description("Rejected by the benchmark rules");
    auto* spam = add(true, "^X-Spam-Flag:\\s*YES")->mutable_add_header();
    spam->set_name("X-QuilD");
    spam->set_value("spam");
    auto* invoice = add(true, "^Subject:.*\\binvoice\\b")->mutable_add_header();
    invoice->set_name("X-QuilD-Invoice");
    invoice->set_value("yes");
    rules.add_rule()->mutable_action()->mutable_pass();
    return rules;
}

// The spamd generator's messages: the corpus padded or cut to 4 KB.
std::vector<std::string> benchmark_messages()
{
    std::vector<std::string> out;
    for (const qd::bench::mail_t& m : qd::bench::make_corpus(64, {})) {
        std::string text;
        for (const auto& [name, value] : m.headers)
            text += name + ": " + value + "\r\n";
        text += "\r\n" + m.body;
        while (text.size() < 4096)
            text += "Padding line of the load generator, plain words only.\r\n";
        text.resize(4096);
        out.push_back(std::move(text));
    }
    return out;
}

struct result_t {
    double ms = 0;
    long rss_kb = 0;
    // Wall time from the second message of the rule set (which starts the
    // database build) until the build is over.
    double build_ms = 0;
};

// 1 KB, 10 KB, ... up to `max_size`, and `max_size` itself (30 MiB by
// default) when it falls between two of them.
std::vector<std::size_t> message_sizes(std::size_t max_size)
{
    std::vector<std::size_t> sizes;
    for (std::size_t size = 1024; size <= max_size; size *= 10)
        sizes.push_back(size);
    if (max_size >= 1024 && sizes.back() != max_size)
        sizes.push_back(max_size);
    return sizes;
}

// Judges `message` against `rules` `repeat` times; the median CPU time.
result_t judge(const std::string& message, const qz::RuleSet& rules, int repeat)
{
    test_host_t host;
    qd::rules::engine_t engine(host);
    const auto processor = engine.create_processor(qd::frontend_kind_t::spamd);
    std::vector<double> times;
    // One shared rule set viewed by every message, as the front ends hand it over.
    const auto shared = std::make_shared<const qz::RuleSet>(rules);
    const auto judge_one = [&](const std::string& text) {
        qd::rules::processing_task_data_t task;
        task.message = text;
        task.rule_set.emplace(shared);
        task.scan_options.set_mail_max_level(16);
        processor(&task, [](qd::rules::processing_result_t& processed) {
            const std::exception_ptr& error = processed.error;
            if (error)
                std::fprintf(stderr, "quild-rules-growth: the processing failed\n");
        });
        host.io_service.run();
        host.io_service.restart();
    };
    // Two small messages first: the second starts the build of the rule
    // set's prefilter database (once per rule set, on a thread of its own),
    // which is awaited, so that neither its time nor its memory counts.
    judge_one("Subject: warm-up\r\n\r\nwarm-up\r\n");
    const auto build_start = std::chrono::steady_clock::now();
    judge_one("Subject: warm-up\r\n\r\nwarm-up\r\n");
    qd::rules::wait_for_text_prefilter_builds();
    const std::chrono::duration<double, std::milli> build_time = std::chrono::steady_clock::now() - build_start;
    // The peak from here on: the database build and what the process held
    // before (a child starts with its parent's peak) do not count.
    qd::bench::reset_peak_rss();
    const long before = qd::bench::status_kb(getpid(), "VmRSS:");
    for (int i = 0; i < repeat; ++i) {
        const double start = cpu_ms();
        judge_one(message);
        times.push_back(cpu_ms() - start);
    }
    std::sort(times.begin(), times.end());
    return {times[times.size() / 2], qd::bench::peak_rss_kb(getpid()) - before, build_time.count()};
}

// Judges every message `rounds` times over; CPU microseconds per message.
double judge_all(const std::vector<std::string>& messages, const qz::RuleSet& rules, int rounds)
{
    test_host_t host;
    qd::rules::engine_t engine(host);
    const auto processor = engine.create_processor(qd::frontend_kind_t::spamd);
    const auto shared = std::make_shared<const qz::RuleSet>(rules);
    double start = 0;
    for (int round = -1; round < rounds; ++round) {
        if (round == 0) {
            qd::rules::wait_for_text_prefilter_builds();
            start = cpu_ms();
        }
        for (const std::string& message : messages) {
            qd::rules::processing_task_data_t task;
            task.message = message;
            task.rule_set.emplace(shared);
            task.scan_options.set_mail_max_level(8);
            processor(&task, [](qd::rules::processing_result_t& processed) {});
            host.io_service.run();
            host.io_service.restart();
        }
    }
    return (cpu_ms() - start) * 1e3 / (static_cast<double>(rounds) * static_cast<double>(messages.size()));
}

// Runs `f` in a child and reads its two numbers back through a pipe.
template <class F>
result_t in_child(F&& f)
{
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const result_t r = f();
        const ssize_t written = write(fds[1], &r, sizeof r);
        _exit(written == sizeof r ? 0 : 1);
    }
    close(fds[1]);
    result_t r{};
    if (read(fds[0], &r, sizeof r) != sizeof r)
        r = {};
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return r;
}

} // namespace

int main(int argc, char** argv)
{
    bool rules_series = true;
    bool size_series = true;
    bool corpus_series = true;
    bool prefilter = true;
    int max_rules = 100000;
    int profile_rules = -1;
    int profile_messages = 100;
    std::size_t max_size = 30u * 1024 * 1024;
    cf_log_t::level_ = cf_log_t::Warning;
    // Each "only" switch leaves one series of the three.
    const auto only = [&](const char* name, bool& kept, const char* description) {
        return qd::standin::standin_switch_t{name, false,
                                             [&, series = &kept](const std::string&) {
                                                 rules_series = size_series = corpus_series = false;
                                                 return *series = true;
                                             },
                                             false, description};
    };
    const qd::standin::standin_switch_t no_prefilter{"--no-prefilter", false,
                                                     [&](const std::string&) { return !(prefilter = false); }, false,
                                                     "evaluate without the multi-pattern prefilter"};
    if (const auto status = qd::standin::read_switches(
            argc, argv,
            {only("--rules-only", rules_series, "only the series over the number of rules"),
             only("--sizes-only", size_series, "only the series over the message size"),
             only("--corpus-only", corpus_series, "only the corpus series"),
             qd::standin::number_switch("--max-rules", max_rules, "largest rule count"),
             qd::standin::number_switch("--max-size", max_size, "largest message, in bytes"), no_prefilter,
             qd::standin::number_switch("--profile-rules", profile_rules, "one row in this process, for a profiler"),
             qd::standin::number_switch("--profile-messages", profile_messages, "messages of the profile row")},
            "usage: quild-rules-growth [--rules-only | --sizes-only | --corpus-only] "
            "[--max-rules N] [--max-size BYTES] [--no-prefilter] [--profile-rules N [--profile-messages M]]\n"))
        return *status;
    qd::rules::set_text_prefilter_enabled(prefilter);
    if (profile_rules >= 0) {
        const result_t r = judge(plain_message(5 * 1024), header_and_body_rules(profile_rules), profile_messages);
        std::printf("%d rules, %d messages of 5 KB: median %.3f ms CPU\n", profile_rules, profile_messages, r.ms);
        return 0;
    }
    if (rules_series) {
        std::printf("rules (half header, half body) over a 5 KB message\n%10s %12s %14s %14s %8s %12s\n", "rules",
                    "cpu ms", "us per rule", "exact only ms", "ratio", "build ms");
        const std::string message = plain_message(5 * 1024);
        for (int count = 1; count <= max_rules; count *= 10) {
            const qz::RuleSet rules = header_and_body_rules(count);
            const int repeat = count >= 10000 ? 3 : 9;
            const result_t r = in_child([&] { return judge(message, rules, repeat); });
            const result_t exact = in_child([&] {
                qd::rules::set_text_prefilter_enabled(false);
                return judge(message, rules, repeat);
            });
            std::printf("%10d %12.3f %14.3f %14.3f %8.2f %12.1f\n", count, r.ms, r.ms * 1e3 / count, exact.ms,
                        r.ms > 0 ? exact.ms / r.ms : 0, r.build_ms);
            std::fflush(stdout);
        }
    }
    if (size_series) {
        std::printf("\none header rule and one body rule, by message size\n%-11s %10s %12s %10s %14s\n", "kind",
                    "bytes", "cpu ms", "MB/s", "peak rss / size");
        const qz::RuleSet rules = header_and_body_rules(2);
        const std::pair<const char*, std::string (*)(std::size_t)> kinds[] = {{"plain", plain_message},
                                                                              {"iso-8859-1", latin1_message},
                                                                              {"win-1252", windows1252_message},
                                                                              {"base64", base64_message},
                                                                              {"many-parts", many_parts_message}};
        for (const auto& [name, make] : kinds) {
            for (const std::size_t size : message_sizes(max_size)) {
                const result_t r = in_child([&, make = make] {
                    const std::string message = make(size);
                    return judge(message, rules, size >= 1000000 ? 3 : 9);
                });
                const double mb = static_cast<double>(size) / 1e6;
                std::printf("%-11s %10zu %12.3f %10.1f %14.2f\n", name, size, r.ms, r.ms > 0 ? mb * 1e3 / r.ms : 0,
                            static_cast<double>(r.rss_kb) * 1024 / static_cast<double>(size));
                std::fflush(stdout);
            }
        }
    }
    if (corpus_series) {
        const std::vector<std::string> messages = benchmark_messages();
        const qz::RuleSet rules = benchmark_rules();
        std::vector<double> runs;
        for (int i = 0; i < 5; ++i)
            runs.push_back(in_child([&] { return result_t{judge_all(messages, rules, 40), 0}; }).ms);
        std::sort(runs.begin(), runs.end());
        std::printf("\nthe spamd benchmark's 4 KB messages, its three rules: %.1f us CPU per message (median of 5)\n",
                    runs[2]);
    }
    return 0;
}
