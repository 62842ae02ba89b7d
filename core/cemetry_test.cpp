/*
 * Forks real children and checks which log lines the reaper writes for them. Each test runs the
 * reaper's I/O service in short slices until a condition holds, then compares the captured lines.
 * The log level is shared by the whole process, so a test that changes it sets it again at its
 * end.
 */
#include "core/cemetry.h"
#include "core/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <sys/wait.h>

namespace qd {
namespace {

std::vector<std::string> child_lines(qd::test::memory_log_t& log)
{
    std::vector<std::string> out;
    for (const std::string& line : log.lines())
        if (line.find("Child with pid ") != std::string::npos)
            out.push_back(line);
    return out;
}

// Reaching the limit is not reported, so callers check the outcome themselves. `restart` lets the
// service run again should the previous slice have left it stopped.
void run_until(boost::asio::io_service& io, const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::milliseconds(3000))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        io.restart();
        io.run_for(std::chrono::milliseconds(10));
    }
}

// The child leaves through `_exit`, so it neither returns into the test runner nor runs the exit
// handlers copied from the parent.
pid_t spawn(const std::function<void()>& body)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        body();
        ::_exit(0);
    }
    return pid;
}

TEST(Cemetry, ReapsEveryEndedChildWithItsStatus)
{
    auto log = qd::test::capture_log();
    boost::asio::io_service io;
    cemetry_t cemetry(io);

    const pid_t coded = spawn([] { ::_exit(3); });
    const pid_t killed = spawn([] { ::raise(SIGKILL); });
    const pid_t zero = spawn([] {});
    run_until(io, [&] { return child_lines(*log).size() >= 3; });

    std::vector<std::string> lines = child_lines(*log);
    // The children may end in any order, so both lists are sorted before they are compared.
    std::sort(lines.begin(), lines.end());
    std::vector<std::string> expected = {
        "Info: Child with pid " + std::to_string(coded) + " terminated with code 3",
        "Info: Child with pid " + std::to_string(killed) + " terminated by signal 9",
        "Info: Child with pid " + std::to_string(zero) + " terminated with code 0",
    };
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);

    // A SIGCHLD with no child left ends the loop silently; the reaper
    // keeps waiting and reaps the next one.
    ::raise(SIGCHLD);
    // This condition never holds, so the service runs for the full 50 ms, time enough to handle
    // the raised signal.
    run_until(
        io, [] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(child_lines(*log).size(), 3u);
    // Proves that the wait was armed again after the round that found no child.
    const pid_t later = spawn([] { ::_exit(5); });
    run_until(io, [&] { return child_lines(*log).size() >= 4; });
    EXPECT_EQ(child_lines(*log).back(), "Info: Child with pid " + std::to_string(later) + " terminated with code 5");
}

TEST(Cemetry, NoLinesBelowInfo)
{
    auto log = qd::test::capture_log();
    cf_log_t::level_ = cf_log_t::Notice;
    boost::asio::io_service io;
    cemetry_t cemetry(io);
    spawn([] {});
    bool reaped = false;
    // -1 with ECHILD says that no child is left to wait for; a child still running would give 0.
    run_until(io, [&] {
        // waitpid by the reaper leaves nothing for us.
        return reaped = (::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD);
    });
    EXPECT_TRUE(reaped);
    // The level suppresses only the line; the child is reaped all the same.
    EXPECT_TRUE(child_lines(*log).empty());
    cf_log_t::level_ = cf_log_t::Debug;
}

} // namespace
} // namespace qd
