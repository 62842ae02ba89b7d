// quild-mime-bench: peak memory and time of the MIME model against the
// message size, for the message shapes an attacker picks (a flood of empty
// parts, deep nesting, many header fields, long lines) and for an ordinary
// message with a large attachment. Each measurement runs in a child
// process of its own (peak RSS only grows), which parses the message,
// walks every entity, reads every body and writes the message back.
//
//   quild-mime-bench [--max-mb N]     sizes 1, 2, 4, ... N MB (default 16)
//
// Prints per shape and size: the peak RSS above that of an empty run, its
// ratio to the message size, and the time taken. Linear means the ratio
// stays flat as the size grows.
#include "mime/message.h"
#include "testing/standin_main.h"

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

std::string empty_parts(std::size_t size)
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
    const std::string line = std::string(76, 'Q') + "\r\n";
    while (m.size() < size)
        m += line;
    return m + "--B--\r\n";
}

std::string nested(std::size_t size)
{
    std::string head, tail;
    for (int i = 0; head.size() + tail.size() < size; ++i) {
        std::string b = "b" + std::to_string(i);
        head += "Content-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\n--" + b + "\r\n";
        tail = "\r\n--" + b + "--" + tail;
    }
    return head + "\r\nx" + tail;
}

std::string fields(std::size_t size)
{
    std::string m;
    while (m.size() < size)
        m += "X-A: b\r\n";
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

// Peak RSS (kB) and seconds of one run in a child process.
bool measure(const maker_t& make, std::size_t size, long& kb, double& seconds)
{
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        double result[2] = {0, 0};
        std::string text = size ? make(size) : std::string();
        auto start = std::chrono::steady_clock::now();
        if (size) {
            auto m = qd::mime::parse(text.data(), text.size());
            std::size_t bytes = 0;
            m->for_each_entity(~0u, [&](const qd::mime::message_t::entity_ptr& e) { bytes += e->body().size(); });
            bytes += m->str().size();
            if (bytes == 0)
                std::fprintf(stderr, "nothing read\n");
        }
        result[1] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        result[0] = double(peak_kb());
        if (write(fds[1], result, sizeof result) != sizeof result)
            _exit(1);
        _exit(0);
    }
    close(fds[1]);
    double result[2];
    bool ok = read(fds[0], result, sizeof result) == sizeof result;
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    kb = long(result[0]);
    seconds = result[1];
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
    long base = 0;
    double t = 0;
    measure(empty_parts, 0, base, t);
    std::printf("baseline peak RSS %ld kB (the message text itself counts below)\n", base);
    std::printf("%-12s %8s %12s %8s %9s\n", "shape", "MB", "peak-base kB", "ratio", "seconds");
    const std::pair<const char*, maker_t> shapes[] = {
        {"empty-parts", empty_parts}, {"attachment", attachment}, {"nested", nested},
        {"fields", fields},           {"long-lines", long_lines},
    };
    for (const auto& [name, make] : shapes) {
        for (std::size_t mb = 1; mb <= max_mb; mb *= 2) {
            long kb = 0;
            if (!measure(make, mb << 20, kb, t)) {
                std::printf("%-12s %8zu failed\n", name, mb);
                continue;
            }
            std::printf("%-12s %8zu %12ld %8.1f %9.3f\n", name, mb, kb - base, double(kb - base) / double(mb << 10), t);
            std::fflush(stdout);
        }
    }
    return 0;
}
