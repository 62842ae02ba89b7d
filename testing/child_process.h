// Running another program from a test: the peer tools (spamc, miltertest,
// swaks, quild-client, ...) that drive the daemon or a front end.
//
//   const child_result_t r = run_child({spamc_path, "-c"}, child_options_t().with_input(message));
//   EXPECT_EQ(r.status, 1) << r.err;
//
// The child gets `input` on its standard input (/dev/null without), the
// test's environment with `environment` ("NAME=value" each, replacing a
// variable of that name) and anonymous in-memory files as standard output
// and error, read back when it ends (at most `max_child_output` bytes of
// each); `merge_output` sends both streams to `out`, one transcript. It is
// killed (SIGKILL, `timed_out` set) when it has not ended `timeout` after
// its start. `status` is its exit status, 128 + the signal when a signal
// ended it, `child_not_started` when it could not be started or waited for
// (then `err` says why). While waiting, `idle` is called between checks
// (a test serving its own event loop passes that here); without it the
// wait sleeps 2 ms between checks.
//
// `child_process_t` is the started form, for several children at once:
// construct it to start the child, `wait` for its result. Its destructor
// kills and reaps a child still running.
//
// Header-only, so that test binaries use it without linking anything.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace qd::standin {

inline constexpr int child_not_started = -1;
inline constexpr std::chrono::milliseconds default_child_timeout{20000};
// What is kept of each output stream; the rest is dropped.
inline constexpr std::size_t max_child_output = 16u * 1024 * 1024;

struct child_options_t {
    std::optional<std::string> input;
    std::vector<std::string> environment;
    bool merge_output = false;
    std::chrono::milliseconds timeout = default_child_timeout;
    std::function<void()> idle;

    // For one-line options: child_options_t().with_input(text).merged()
    child_options_t& with_input(std::string text)
    {
        input = std::move(text);
        return *this;
    }
    child_options_t& with_environment(std::vector<std::string> entries)
    {
        environment = std::move(entries);
        return *this;
    }
    child_options_t& merged()
    {
        merge_output = true;
        return *this;
    }
    child_options_t& with_timeout(std::chrono::milliseconds t)
    {
        timeout = t;
        return *this;
    }
    child_options_t& with_idle(std::function<void()> f)
    {
        idle = std::move(f);
        return *this;
    }
};

struct child_result_t {
    int status = child_not_started;
    std::string out;
    std::string err;
    bool timed_out = false;
};

class child_process_t {
public:
    explicit child_process_t(std::vector<std::string> argv, child_options_t options = {})
        : options_(std::move(options)), deadline_(std::chrono::steady_clock::now() + options_.timeout)
    {
        if (argv.empty()) {
            result_ = failed("an empty command", EINVAL);
            return;
        }
        const int in = open_input();
        out_ = ::memfd_create("child-stdout", MFD_CLOEXEC);
        err_ = options_.merge_output ? -1 : ::memfd_create("child-stderr", MFD_CLOEXEC);
        if (in < 0 || out_ < 0 || (!options_.merge_output && err_ < 0)) {
            const int error = errno;
            if (in >= 0)
                ::close(in);
            result_ = failed(argv[0], error);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in, 0);
        posix_spawn_file_actions_adddup2(&actions, out_, 1);
        posix_spawn_file_actions_adddup2(&actions, options_.merge_output ? out_ : err_, 2);
        std::vector<std::string> env = environment();
        std::vector<char*> argv_pointers = pointers(argv);
        std::vector<char*> env_pointers = pointers(env);
        const int spawned =
            ::posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, argv_pointers.data(), env_pointers.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(in);
        if (spawned != 0) {
            pid_ = -1;
            result_ = failed(argv[0], spawned);
        }
    }

    ~child_process_t()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        for (const int fd : {out_, err_})
            if (fd >= 0)
                ::close(fd);
    }

    child_process_t(const child_process_t&) = delete;
    child_process_t& operator=(const child_process_t&) = delete;

    pid_t pid() const noexcept { return pid_; }
    // What the child has written to its standard output so far.
    std::string output_so_far() const { return read_back(out_); }

    // Waits until the child ends or its deadline passes; later calls return
    // the same result.
    const child_result_t& wait()
    {
        if (result_)
            return *result_;
        child_result_t result;
        int status = 0;
        for (;;) {
            const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
            if (ended == pid_)
                break;
            if (ended < 0 && errno != EINTR) {
                // Reaped elsewhere (SIGCHLD ignored): no status to report.
                pid_ = -1;
                result_ = failed("waitpid", errno);
                return *result_;
            }
            if (std::chrono::steady_clock::now() >= deadline_) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                result.timed_out = true;
                break;
            }
            if (options_.idle)
                options_.idle();
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        pid_ = -1;
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
        result.out = read_back(out_);
        result.err = read_back(err_);
        result_ = std::move(result);
        return *result_;
    }

private:
    int open_input() const
    {
        if (!options_.input)
            return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        const int fd = ::memfd_create("child-stdin", MFD_CLOEXEC);
        if (fd < 0)
            return -1;
        const std::string& text = *options_.input;
        for (std::size_t at = 0; at < text.size();) {
            const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                const int error = errno;
                ::close(fd);
                errno = error;
                return -1;
            }
            at += std::size_t(n);
        }
        ::lseek(fd, 0, SEEK_SET);
        return fd;
    }

    // The test's environment with `options_.environment` replacing or
    // adding variables, a later entry replacing an earlier one.
    std::vector<std::string> environment() const
    {
        std::vector<std::string> env;
        const auto put = [&env](const std::string& entry) {
            const std::size_t name = entry.find('=');
            for (std::string& have : env) {
                if (name != std::string::npos && have.compare(0, name + 1, entry, 0, name + 1) == 0) {
                    have = entry;
                    return;
                }
            }
            env.push_back(entry);
        };
        for (char** entry = environ; entry && *entry; ++entry)
            env.emplace_back(*entry);
        for (const std::string& entry : options_.environment)
            put(entry);
        return env;
    }

    static std::vector<char*> pointers(std::vector<std::string>& texts)
    {
        std::vector<char*> out;
        for (std::string& text : texts)
            out.push_back(text.data());
        out.push_back(nullptr);
        return out;
    }

    static std::string read_back(int fd)
    {
        std::string text;
        if (fd < 0)
            return text;
        char buffer[65536];
        for (off_t at = 0; text.size() < max_child_output;) {
            const ssize_t n = ::pread(fd, buffer, std::min(sizeof buffer, max_child_output - text.size()), at);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            text.append(buffer, std::size_t(n));
            at += n;
        }
        return text;
    }

    static child_result_t failed(const std::string& program, int error)
    {
        child_result_t result;
        result.err = "cannot start " + program + ": " + std::strerror(error) + "\n";
        return result;
    }

    child_options_t options_;
    std::chrono::steady_clock::time_point deadline_;
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::optional<child_result_t> result_;
};

inline child_result_t run_child(std::vector<std::string> argv, child_options_t options = {})
{
    child_process_t child(std::move(argv), std::move(options));
    return child.wait();
}

} // namespace qd::standin
