// The child-process runner, on small /bin/sh scripts.
#include "testing/child_process.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace qd::standin {
namespace {

using namespace std::chrono_literals;

TEST(ChildProcess, RunsAndReportsWhatTheChildDid)
{
    const struct {
        const char* name;
        std::string script;
        child_options_t options;
        child_result_t wanted;
    } cases[] = {
        {"exit status", "echo out; echo err >&2; exit 3", {}, {3, "out\n", "err\n"}},
        {"input", "cat", child_options_t().with_input(std::string("a\0b\n", 4)), {0, std::string("a\0b\n", 4), ""}},
        {"no input", "cat", {}, {0, "", ""}},
        {"merged output",
         "echo one; echo two >&2; echo three",
         child_options_t().merged(),
         {0, "one\ntwo\nthree\n", ""}},
        // A later entry replaces an earlier one of the same name.
        {"environment",
         "echo \"$QD_CHILD_A $QD_CHILD_B\"",
         child_options_t().with_environment({"QD_CHILD_A=first", "QD_CHILD_A=second", "QD_CHILD_B=x=y"}),
         {0, "second x=y\n", ""}},
        {"signal", "kill -TERM $$", {}, {128 + SIGTERM, "", ""}},
        // What it wrote before the kill is kept.
        {"deadline",
         "echo started; exec sleep 10",
         child_options_t().with_timeout(100ms),
         {128 + SIGKILL, "started\n", "", true}},
    };
    for (const auto& c : cases) {
        const child_result_t r = run_child({"/bin/sh", "-c", c.script}, c.options);
        EXPECT_EQ(r.status, c.wanted.status) << c.name << "\n" << r.err;
        EXPECT_EQ(r.out, c.wanted.out) << c.name;
        EXPECT_EQ(r.err, c.wanted.err) << c.name;
        EXPECT_EQ(r.timed_out, c.wanted.timed_out) << c.name;
    }
}

TEST(ChildProcess, AProgramThatCannotStartSaysWhy)
{
    const child_result_t r = run_child({"/nonexistent/quild-child"});
    EXPECT_EQ(r.status, child_not_started);
    EXPECT_EQ(r.err, "cannot start /nonexistent/quild-child: No such file or directory\n");
    EXPECT_EQ(run_child({}).status, child_not_started);
}

TEST(ChildProcess, TwoAtOnceWhileTheWaitServesTheTest)
{
    int idle = 0;
    const auto serve = [&idle] {
        ++idle;
        std::this_thread::sleep_for(1ms);
    };
    // The reader gets what the writer writes through a FIFO, whose opening
    // blocks until both ends are open: the two run at the same time.
    const std::string fifo = "/tmp/quild-child-" + std::to_string(::getpid());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    child_process_t reader({"/bin/sh", "-c", "sleep 0.05; cat " + fifo}, child_options_t().with_idle(serve));
    child_process_t writer({"/bin/sh", "-c", "echo through > " + fifo});
    const child_result_t& r = reader.wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "through\n");
    EXPECT_EQ(&reader.wait(), &r);
    EXPECT_EQ(writer.wait().status, 0);
    ::unlink(fifo.c_str());
    EXPECT_GT(idle, 0);
}

} // namespace
} // namespace qd::standin
