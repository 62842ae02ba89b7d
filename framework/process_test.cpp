/*
 * Checks the process services from outside, by exit status and standard error. Functions that end
 * the process run in a forked child: `in_child` connects its standard error to a pipe, resets the
 * logger, runs the body and collects both results. Logger changes made in a body therefore stay in
 * that child. Descriptor parsing and the close-on-exec flag are tested directly in the test
 * process.
 */
#include "framework/process.h"

#include "framework/error.h"
#include "framework/log.h"
#include "framework/log_sinks.h"
#include "framework/log_testing.h"

#include <boost/lexical_cast.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct child_result_t {
    // Exit statuses are 0 to 255, so -1 cannot be mistaken for one.
    int status = -1;
    std::string err;
};

// Runs `body` in a child process with standard error on a pipe; the body
// must end the process itself.
child_result_t in_child(void (*body)())
{
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(ends[1], 2);
        ::close(ends[0]);
        ::close(ends[1]);
        // The fork copies the parent's logger state, so the child starts from a clean one.
        cf_log_testing::reset();
        // A body that returns falls through to status 99, which shows up as a wrong status in the
        // test.
        body();
        ::_exit(99);
    }
    ::close(ends[1]);
    child_result_t result;
    char buffer[1024];
    ssize_t n;
    // The pipe is drained before `waitpid`, so a child with much output cannot block while the
    // parent waits for it.
    while ((n = ::read(ends[0], buffer, sizeof buffer)) > 0)
        result.err.append(buffer, static_cast<std::size_t>(n));
    ::close(ends[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Death by a signal is reported as in a shell: SIGABRT, number 6, gives 134.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

TEST(TerminateHandler, StandardException)
{
    const auto result = in_child([] {
        install_terminate_handler();
        cf_log_t::write(cf_log_t::Info, "held info");
        cf_log_t::write(cf_log_t::Warning, "held warning");
        try {
            throw boost::system::system_error(EACCES, boost::system::system_category(), "open");
        } catch (...) {
            // Called inside the catch block, where the exception is still current and the handler
            // can find it.
            std::terminate();
        }
    });
    EXPECT_EQ(result.status, qz::EC_PERMISSION_DENIED);
    // The handler sets Notice before it installs the console, so the held Info line is dropped and
    // the held warning is replayed ahead of the error.
    EXPECT_EQ(result.err, "Warning: held warning\nError: open: Permission denied\n");
}

TEST(TerminateHandler, OtherExceptionsAndNone)
{
    auto result = in_child([] {
        install_terminate_handler();
        try {
            throw 5;
        } catch (...) {
            std::terminate();
        }
    });
    EXPECT_EQ(result.status, qz::EC_UNEXPECTED_ERROR);
    EXPECT_EQ(result.err, "Error: Unexpected exception\n");

    // Terminating with no exception in flight must give the same status and text as an exception
    // of an unknown type.
    result = in_child([] {
        install_terminate_handler();
        std::terminate();
    });
    EXPECT_EQ(result.status, qz::EC_UNEXPECTED_ERROR);
    EXPECT_EQ(result.err, "Error: Unexpected exception\n");
}

TEST(ExitWithStatus, InstallsConsoleAndLogsTheStatus)
{
    auto result = in_child([] {
        cf_log_t::write(cf_log_t::Debug, "held debug");
        cf_log_t::write(cf_log_t::Error, "held error");
        exit_with_status(qz::EC_APP_TERMINATED);
    });
    EXPECT_EQ(result.status, 107);
    // The console is installed at Notice: the held Debug line is gone, and the status line itself
    // still passes.
    EXPECT_EQ(result.err, "Error: held error\nNotice: Exit with status 107 (Process terminated by signal)\n");

    // A status that is not a member prints as its number; a sink and a
    // level set before are kept.
    result = in_child([] {
        cf_log_t::level_ = cf_log_t::Info;
        cf_log_t::install(std::make_shared<cf_console_log_t>());
        exit_with_status(200);
    });
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(result.err, "Notice: Exit with status 200 (200)\n");

    // At level Error the Notice line is suppressed, but the status still reaches the parent.
    result = in_child([] {
        cf_log_t::level_ = cf_log_t::Error;
        cf_log_t::install(std::make_shared<cf_console_log_t>());
        exit_with_status(0);
    });
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
}

TEST(ProtobufLogHandler, LevelsAndDroppedWarning)
{
    const auto result = in_child([] {
        cf_log_t::level_ = cf_log_t::Info;
        cf_log_t::install(std::make_shared<cf_console_log_t>());
        protobuf_log_handler(google::protobuf::LOGLEVEL_INFO, "f.cc", 1, "info 100%");
        // Dropped although more text follows the sentence, since only the beginning is compared.
        protobuf_log_handler(google::protobuf::LOGLEVEL_WARNING, "f.cc", 2,
                             "Reading dangerously large protocol message.  If the message turns out");
        // Shorter than the dropped sentence, so it is logged as an ordinary warning.
        protobuf_log_handler(google::protobuf::LOGLEVEL_WARNING, "f.cc", 3, "Reading dangerously");
        protobuf_log_handler(google::protobuf::LOGLEVEL_ERROR, "f.cc", 4, "error");
        // The handler only logs a fatal message, as Error, and returns; the calls after it still
        // run.
        protobuf_log_handler(google::protobuf::LOGLEVEL_FATAL, "f.cc", 5, "fatal");
        cf_log_t::level_ = cf_log_t::Warning;
        protobuf_log_handler(google::protobuf::LOGLEVEL_INFO, "f.cc", 6, "hidden");
        ::_exit(0);
    });
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "Info: info 100%\nWarning: Reading dangerously\nError: error\nError: fatal\n");
}

TEST(MonitorValue, LexicalRules)
{
    EXPECT_EQ(parse_monitor_fd("3"), 3);
    EXPECT_EQ(parse_monitor_fd("+7"), 7);
    EXPECT_EQ(parse_monitor_fd("-1"), -1);
    // The largest int is accepted; one more, 2147483648, is among the refused texts below.
    EXPECT_EQ(parse_monitor_fd("2147483647"), 2147483647);
    // Spaces on either side, trailing letters, hexadecimal and a doubled sign are refused as well
    // as the empty text.
    for (const char* bad : {"", "x", "1x", " 1", "1 ", "2147483648", "0x10", "--1"})
        EXPECT_THROW(parse_monitor_fd(bad), boost::bad_lexical_cast) << '"' << bad << '"';
}

TEST(MonitorValue, CloseOnExec)
{
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    set_close_on_exec(ends[0]);
    EXPECT_NE(::fcntl(ends[0], F_GETFD) & FD_CLOEXEC, 0);
    ::close(ends[0]);
    ::close(ends[1]);
    try {
        // The number was closed just above and nothing has been opened since, so `fcntl` fails
        // with a bad descriptor.
        set_close_on_exec(ends[0]);
        FAIL() << "no error";
    } catch (const boost::system::system_error& e) {
        EXPECT_STREQ(e.what(), "fcntl(): Bad file descriptor");
        EXPECT_EQ(exception_to_code(&e), qz::EC_UNEXPECTED_ERROR);
    }
}

} // namespace
