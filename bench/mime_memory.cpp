// quild-mime-bench: peak memory and time of the MIME model against the
// message size, for the message shapes an attacker picks (as many parts,
// levels of nesting and header fields as the parser reads, long lines)
// and for an ordinary message with a large attachment, each within the
// parser's bounds so that it times the work it names; one more row, a
// flood of empty parts past the part bound, times the scan-limit ending.
// Each measurement runs in a child process of its own (peak RSS only
// grows), which parses the message, walks every entity, reads every body
// and writes the message back.
//
//   quild-mime-bench [--max-mb N]     sizes 1, 2, 4, ... N MB (default 16)
//
// Prints per shape and size: the peak RSS above that of an empty run, its
// ratio to the size of the message made, and the time taken; a walk that
// ended with the scan limit is marked. Linear means the ratio stays flat
// as the size grows.
#include "framework/error.h"
#include "mime/message.h"
#include "testing/standin_main.h"

#include <algorithm>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using maker_t = std::function<std::string(std::size_t)>;

// The parser's bounds (mime/mimetic-patches): past them the rest of the
// message is kept unread and a walk ends with "mime: Scan limit reached",
// so the shapes below keep under them to time the work they name.
constexpr std::size_t parts_within_bound = 990;   // of 1,000 entities
constexpr std::size_t fields_within_bound = 9000; // of 10,000 header fields
constexpr std::size_t levels_within_bound = 120;  // of 128 levels of nesting

// Text of about `size` bytes in lines of 76 characters.
std::string filler(std::size_t size, char c)
{
    const std::string line = std::string(76, c) + "\r\n";
    std::string text;
    text.reserve(size + line.size());
    while (text.size() < size)
        text += line;
    return text;
}

// As many parts as the parser reads, each a share of the size.
std::string many_parts(std::size_t size)
{
    const std::string body = filler(size / parts_within_bound, 'p');
    std::string m = "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n";
    m.reserve(size + parts_within_bound * 64);
    for (std::size_t i = 0; i < parts_within_bound; ++i)
        m += "--B\r\nContent-Type: text/plain\r\n\r\n" + body;
    return m + "--B--\r\n";
}

// A flood of empty parts far past the parser's bound: the row times the
// parse of what it reads and the walk's scan-limit ending.
std::string empty_parts_past_bound(std::size_t size)
{
    std::string m = "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n";
    while (m.size() < size)
        m += "--B\r\n\r\n";
    return m + "--B--\r\n";
}

std::string attachment(std::size_t size)
{
    std::string m = "Subject: report\r\nContent-Type: multipart/mixed; boundary=\"B\"\r\n\r\n--B\r\n"
                    "Content-Type: text/plain\r\n\r\nsee attached\r\n--B\r\n"
                    "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    return m + filler(size - m.size(), 'Q') + "--B--\r\n";
}

// Multiparts nested as deep as the parser builds, each level with a text
// part holding its share of the size.
std::string nested(std::size_t size)
{
    const std::string body = filler(size / levels_within_bound, 'n');
    std::string head, tail;
    for (std::size_t i = 0; i < levels_within_bound; ++i) {
        const std::string b = "b" + std::to_string(i);
        head += "Content-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\n--" + b +
                "\r\nContent-Type: text/plain\r\n\r\n" + body + "--" + b + "\r\n";
        tail = "\r\n--" + b + "--" + tail;
    }
    return head + "\r\nx" + tail;
}

// As many header fields as the parser reads, each a share of the size in
// folded lines.
std::string fields(std::size_t size)
{
    const std::size_t lines = std::max<std::size_t>(1, size / fields_within_bound / 78);
    std::string value = "b";
    for (std::size_t i = 0; i < lines; ++i)
        value += "\r\n " + std::string(75, 'v');
    std::string m;
    m.reserve(size + value.size());
    for (std::size_t i = 0; i < fields_within_bound; ++i)
        m += "X-A: " + value + "\r\n";
    return m + "\r\nbody\r\n";
}

std::string long_lines(std::size_t size)
{
    return "Subject: " + std::string(size / 2, 'a') + "\r\n\r\n" + std::string(size / 2, '-') + "\r\n";
}

long peak_kb()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

struct run_t {
    long kb = 0;              // peak RSS
    double seconds = 0;       // parse, walk and write-back
    double text_size = 0;     // bytes of the message made
    bool limit_ended = false; // the walk ended with the scan limit
};

// One run in a child process: the parse, the walk reading every body and
// the message written back.
bool measure(const maker_t& make, std::size_t size, run_t& run)
{
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        double result[4] = {0, 0, 0, 0};
        std::string text = size ? make(size) : std::string();
        auto start = std::chrono::steady_clock::now();
        if (size) {
            auto m = qd::mime::parse(text.data(), text.size());
            std::size_t bytes = 0;
            try {
                m->for_each_entity(~0u, [&](const qd::mime::message_t::entity_ptr& e) { bytes += e->body().size(); });
            } catch (const boost::system::system_error& e) {
                if (e.code() != qz::make_error_code(qz::EC_SCAN_LIMIT_REACHED))
                    throw;
                result[3] = 1;
            }
            bytes += m->str().size();
            if (bytes == 0)
                std::fprintf(stderr, "nothing read\n");
        }
        result[1] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        result[0] = double(peak_kb());
        result[2] = double(text.size());
        if (write(fds[1], result, sizeof result) != sizeof result)
            _exit(1);
        _exit(0);
    }
    close(fds[1]);
    double result[4];
    bool ok = read(fds[0], result, sizeof result) == sizeof result;
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    run = {long(result[0]), result[1], result[2], result[3] != 0};
    return ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::size_t max_mb = 16;
    if (const auto status = qd::standin::read_switches(
            argc, argv, {qd::standin::number_switch("--max-mb", max_mb, "largest message, in MiB")},
            "usage: quild-mime-bench [--max-mb N]\n"))
        return *status;
    run_t base;
    measure(many_parts, 0, base);
    std::printf("baseline peak RSS %ld kB (the message text itself counts below)\n", base.kb);
    std::printf("%-22s %6s %12s %8s %9s\n", "shape", "MB", "peak-base kB", "ratio", "seconds");
    const std::pair<const char*, maker_t> shapes[] = {
        {"many-parts", many_parts}, {"attachment", attachment}, {"nested", nested},
        {"fields", fields},         {"long-lines", long_lines}, {"empty-parts-past-bound", empty_parts_past_bound},
    };
    for (const auto& [name, make] : shapes) {
        for (std::size_t mb = 1; mb <= max_mb; mb *= 2) {
            run_t run;
            if (!measure(make, mb << 20, run)) {
                std::printf("%-22s %6zu failed\n", name, mb);
                continue;
            }
            const long kb = run.kb - base.kb;
            std::printf("%-22s %6zu %12ld %8.1f %9.3f%s\n", name, mb, kb, double(kb) * 1024 / run.text_size,
                        run.seconds, run.limit_ended ? "  (ended: mime: Scan limit reached)" : "");
            std::fflush(stdout);
        }
    }
    return 0;
}
