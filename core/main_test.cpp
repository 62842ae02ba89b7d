// Runs the real tavri-quild binary and compares its exit status, standard
// output and standard error exactly.
#include "framework/version.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Joined from string literals at compile time, so the daemon must have been built under that
// directory before these tests run.
const char* const binary = QD_BINARY_DIR "/core/tavri-quild";

// What one run leaves behind. The initial -1 is a value that neither an exit status nor 128 plus a
// signal can take.
struct outcome_t {
    int status = -1; // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// A started daemon process with its standard output and error on pipes.
class process_t {
public:
    // Starts the daemon. `monitor` becomes COM_TAVRI_MONITOR, or leaves it unset when absent;
    // `inherit_fd` is the descriptor that must survive the exec; those in `closed` are shut in the
    // child first.
    process_t(const std::vector<std::string>& args, std::optional<std::string> monitor, int inherit_fd = -1,
              std::vector<int> closed = {})
    {
        int out[2], err[2];
        if (::pipe(out) != 0 || ::pipe(err) != 0)
            throw std::runtime_error("pipe");
        // A child whose exec fails leaves through `_exit` with 127, so it neither carries on with
        // the tests nor flushes output buffered by the parent.
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            // The pipes have no close-on-exec flag, so their original numbers would otherwise stay
            // open in the daemon beside 1 and 2.
            for (int fd : {out[0], out[1], err[0], err[1]})
                ::close(fd);
            // Clears close-on-exec in the child alone; the flag belongs to the descriptor, so the
            // parent's copy keeps it.
            if (inherit_fd >= 0)
                ::fcntl(inherit_fd, F_SETFD, 0);
            // Comes after `dup2`, so closing 1 really leaves the daemon without standard output
            // instead of with the pipe.
            for (int fd : closed)
                ::close(fd);
            std::vector<char*> argv{const_cast<char*>(binary)};
            for (const auto& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::unsetenv("COM_TAVRI_MONITOR");
            // The variable was removed just before, so a value in the test runner's own
            // environment cannot select monitor mode. An empty string is still set, which differs
            // from no value.
            if (monitor)
                ::setenv("COM_TAVRI_MONITOR", monitor->c_str(), 1);
            ::execv(binary, argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        // The parent has closed its write ends by now. With one still open, `wait` would not see
        // end of file when the daemon exits.
        out_ = out[0];
        err_ = err[0];
    }

    pid_t pid() const { return pid_; }

    // Reads to the end before reaping, because a daemon blocked on a full pipe could not exit.
    // Call it once: it closes the pipes and collects the process.
    outcome_t wait()
    {
        outcome_t result;
        // Drain both pipes until the process closes them.
        pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        std::string* sinks[2] = {&result.out, &result.err};
        int open = 2;
        while (open > 0) {
            // Stops reading after 20 seconds without an event on either pipe, or on a poll error.
            if (::poll(fds, 2, 20000) <= 0)
                break;
            for (int i = 0; i < 2; ++i) {
                // Compared with zero rather than with POLLIN, since a hang-up is reported even
                // though it was not asked for. The `read` then returns 0 and closes this side.
                if (fds[i].fd < 0 || fds[i].revents == 0)
                    continue;
                char buffer[4096];
                const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                if (n > 0) {
                    sinks[i]->append(buffer, static_cast<std::size_t>(n));
                } else {
                    ::close(fds[i].fd);
                    // `poll` ignores negative descriptors, so a finished pipe drops out while the
                    // other keeps its index and sink.
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // A process killed by SIGTERM (15) would give 143, so the 107 expected further down means
        // that the daemon caught the signal and exited by itself.
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return result;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
};

outcome_t run(const std::vector<std::string>& args, std::optional<std::string> monitor = std::nullopt)
{
    return process_t(args, std::move(monitor)).wait();
}

const std::string version_line = std::string("tavri-quild ") + qd::version + "\n";
const std::string refusal = "Cannot run standalone. See tavri-quild(1) for details.\n";
const std::string help = "Command line options:\n"
                         "  -h [ --help ]         print help message and exit\n"
                         "  -v [ --version ]      print version and exit\n"
                         "\n";
const std::string bad_cast = "Error: bad lexical cast: source type value could not be interpreted as target\n"
                             "Notice: Exit with status 125 (Unexpected error)\n";

// The rows also fix some finer rules: help wins over version even when given second, long names
// ignore case, and a bad option gives 125 without the `Notice` line seen in monitor mode.
TEST(CommandLine, Standalone)
{
    struct row_t {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    } rows[] = {
        {{}, 1, refusal, ""},
        {{"-v"}, 0, version_line, ""},
        {{"--version"}, 0, version_line, ""},
        {{"--VERSION"}, 0, version_line, ""},
        {{"-h"}, 0, help, ""},
        {{"--Help"}, 0, help, ""},
        {{"-v", "-h"}, 0, help, ""},
        {{"--bogus"}, 125, "", "Error: unrecognised option '--bogus'\n"},
        {{"-x"}, 125, "", "Error: unrecognised option '-x'\n"},
        {{"--help=yes"}, 125, "", "Error: option '--help' does not take any arguments\n"},
    };
    for (const auto& row : rows) {
        const auto result = run(row.args);
        const std::string label = row.args.empty() ? "(none)" : row.args.front();
        EXPECT_EQ(result.status, row.status) << label;
        EXPECT_EQ(result.out, row.out) << label;
        EXPECT_EQ(result.err, row.err) << label;
    }
}

TEST(CommandLine, MonitorValueNotANumber)
{
    // The empty string counts as set, because `main` tests only for a null pointer. Trailing text,
    // blanks on either side and a number too large for an int are refused as well. `--help` is
    // passed to show that the command line is not consulted.
    for (const char* value : {"", "abc", "12x", " 3", "3 ", "99999999999"}) {
        const auto result = run({"--help"}, std::string(value));
        EXPECT_EQ(result.status, 125) << '"' << value << '"';
        EXPECT_EQ(result.out, "") << value;
        EXPECT_EQ(result.err, bad_cast) << value;
    }
}

TEST(CommandLine, MonitorNotADescriptor)
{
    // The number parses, so the failure comes one step later, from `fcntl` on a descriptor that is
    // not open.
    const auto result = run({}, std::string("987"));
    EXPECT_EQ(result.status, 125);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Error: fcntl(): Bad file descriptor\nNotice: Exit with status 125 (Unexpected error)\n");
}

// Reads one frame from the daemon's end of the monitor socket.
std::string read_frame(int fd)
{
    // A frame is a four-byte length followed by that many bytes. A stream socket may deliver
    // either in pieces, so both loops continue from `got`; end of file or an error yields an empty
    // string.
    unsigned char header[4];
    std::size_t got = 0;
    while (got < 4) {
        const ssize_t n = ::read(fd, header + got, 4 - got);
        if (n <= 0)
            return {};
        got += static_cast<std::size_t>(n);
    }
    // Least significant byte first: 2, 0, 0, 0 gives 2, and 0, 1, 0, 0 gives 256. The last byte is
    // widened before the shift, as 128 or more shifted by 24 would not fit an int.
    const std::size_t length = header[0] | header[1] << 8 | header[2] << 16 | std::size_t(header[3]) << 24;
    std::string body(length, '\0');
    got = 0;
    while (got < length) {
        const ssize_t n = ::read(fd, body.data() + got, length - got);
        if (n <= 0)
            return {};
        got += static_cast<std::size_t>(n);
    }
    return body;
}

// Holds a socket pair: end 0 is the supervisor's side, played by the test, and end 1 goes to the
// daemon. A value of -1 marks an end that is already closed.
class MonitorTest : public ::testing::Test {
protected:
    // Both ends start as close-on-exec, so the daemon inherits just the one for which `process_t`
    // clears the flag.
    void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends_), 0); }
    void TearDown() override
    {
        for (int fd : ends_) {
            if (fd >= 0)
                ::close(fd);
        }
    }
    process_t start(std::vector<int> closed = {})
    {
        // Kept because `ends_[1]` is reset below, while the daemon still has the descriptor under
        // this number.
        daemon_fd_ = ends_[1];
        // The command line is not read in this mode.
        process_t process({"--bogus"}, std::to_string(ends_[1]), ends_[1], std::move(closed));
        ::close(ends_[1]);
        // With the parent's copy closed, `read_frame` sees end of file if the daemon dies, instead
        // of blocking. The -1 keeps `TearDown` from closing the number again.
        ends_[1] = -1;
        return process;
    }
    int ends_[2] = {-1, -1};
    int daemon_fd_ = -1;
};

// The first frame doubles as a synchronisation point: `main` sets close-on-exec before it creates
// the inventory, so once the frame is here the flag can be inspected without a race.
TEST_F(MonitorTest, AsksForConfigurationAndEndsOnSigterm)
{
    auto process = start();
    // GET_CONFIG_REQUEST: field 1 (tag) = 1.
    EXPECT_EQ(read_frame(ends_[0]), std::string("\x08\x01", 2));

    // The inherited descriptor is close-on-exec in the daemon.
    std::ifstream info("/proc/" + std::to_string(process.pid()) + "/fdinfo/" + std::to_string(daemon_fd_));
    std::string line;
    unsigned long flags = 0;
    while (std::getline(info, line)) {
        // The kernel prints these flags in octal, hence base 8; `substr(6)` skips `flags:`. If the
        // file cannot be read, `flags` stays 0 and the check fails.
        if (line.rfind("flags:", 0) == 0)
            flags = std::stoul(line.substr(6), nullptr, 8);
    }
    EXPECT_NE(flags & O_CLOEXEC, 0u) << "flags " << std::oct << flags;

    ::kill(process.pid(), SIGTERM);
    const auto result = process.wait();
    EXPECT_EQ(result.status, 107);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Notice: Termination signal received, exiting...\n"
                          "Notice: Exit with status 107 (Process terminated by signal)\n");
}

TEST_F(MonitorTest, LostLinkIsFatal)
{
    auto process = start();
    EXPECT_EQ(read_frame(ends_[0]), std::string("\x08\x01", 2));
    ::close(ends_[0]);
    // The daemon now reads end of file, as the test held the other end of the pair. The -1
    // prevents a second close in `TearDown`.
    ends_[0] = -1;
    const auto result = process.wait();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    // The link's own line, the tie's, then the error that ends the process.
    EXPECT_EQ(result.err, "Error: KoraD tie IPC: End of file\n"
                          "Error: KoraD tie: End of file\n"
                          "Error: KoraD tie: Error on monitor channel\n"
                          "Notice: Exit with status 1 (Error on monitor channel)\n");
}

// Started with stdin and stdout closed, the daemon puts /dev/null on them
// before it opens anything, so no socket gets their numbers.
TEST_F(MonitorTest, ClosedStandardDescriptorsGetDevNull)
{
    auto process = start({0, 1});
    // Waiting for the frame ensures that `open_standard_descriptors`, the first call in `main`,
    // has finished before the links are read.
    EXPECT_EQ(read_frame(ends_[0]), std::string("\x08\x01", 2));
    for (int fd : {0, 1}) {
        char target[256] = {};
        const std::string link = "/proc/" + std::to_string(process.pid()) + "/fd/" + std::to_string(fd);
        // `readlink` adds no terminating null, so the returned length bounds the string; a failure
        // gives an empty string and a mismatch.
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        EXPECT_EQ(n > 0 ? std::string(target, std::size_t(n)) : std::string(), "/dev/null") << fd;
    }
    ::kill(process.pid(), SIGTERM);
    const auto result = process.wait();
    EXPECT_EQ(result.status, 107);
    EXPECT_EQ(result.err, "Notice: Termination signal received, exiting...\n"
                          "Notice: Exit with status 107 (Process terminated by signal)\n");
}

// Started with a soft descriptor limit below the hard one, the daemon
// raises it: the front ends' connection caps are taken from it.
TEST_F(MonitorTest, SoftDescriptorLimitIsRaisedToTheHardOne)
{
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // With a hard limit of 64 or less, a soft limit of 64 would not lie below it and there would
    // be nothing to raise.
    if (saved.rlim_max <= 64)
        GTEST_SKIP() << "hard descriptor limit too low to lower";
    rlimit low = saved;
    // The hard limit is left as it is, so the saved soft value can be restored without privileges.
    low.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    // The child inherits the limit in force at the fork, so the test process lowers its own just
    // for this call and restores it afterwards.
    auto process = start();
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(read_frame(ends_[0]), std::string("\x08\x01", 2));
    std::ifstream limits("/proc/" + std::to_string(process.pid()) + "/limits");
    std::string line, soft, hard;
    while (std::getline(limits, line)) {
        if (line.rfind("Max open files", 0) == 0) {
            // `Max open files` is 14 characters long; what follows is the soft limit, then the
            // hard one.
            std::istringstream fields(line.substr(14));
            fields >> soft >> hard;
        }
    }
    // Without this check, two strings left empty by an unreadable file would compare equal and
    // pass.
    EXPECT_FALSE(soft.empty());
    EXPECT_EQ(soft, hard);
    ::kill(process.pid(), SIGTERM);
    EXPECT_EQ(process.wait().status, 107);
}

} // namespace
