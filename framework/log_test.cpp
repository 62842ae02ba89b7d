/*
 * Exercises the process-wide logger through what it leaves behind: text on descriptor 2, the
 * contents of files in a temporary directory, and the class of the sink that a configuration
 * yields. The sink, the level and the lines held before a sink exists are shared by the whole
 * process, so the fixture resets them around each of its tests. Console output is caught by
 * pointing descriptor 2 at a file before anything is written, and asking for the text ends the
 * capture. Lines held until exit need a real process end, so those cases run in a forked child
 * that writes to a pipe.
 */
#include "framework/log.h"
#include "framework/log_sinks.h"
#include "framework/log_testing.h"

#include <boost/filesystem.hpp>
#include <boost/filesystem/exception.hpp>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>

namespace fs = boost::filesystem;

namespace {

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_file(const fs::path& path)
{
    std::ifstream in(path.string(), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Reads until end of file or an error. On a pipe the end comes only when every write end is
// closed, so the caller must close its own copy first.
std::string read_fd(int fd)
{
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

// Whether `text` has the shape of `pattern`, where '9' stands for a digit,
// 'A' for an upper-case and 'a' for a lower-case letter.
bool has_shape(const std::string& text, const std::string& pattern)
{
    // Equal sizes also keep `pattern[i]` in range in the loop below.
    if (text.size() != pattern.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        switch (pattern[i]) {
        case '9':
            // The cast matters because the <cctype> functions are undefined for negative values
            // other than EOF, and a plain char may be negative.
            if (!std::isdigit(static_cast<unsigned char>(c)))
                return false;
            break;
        case 'A':
            if (!std::isupper(static_cast<unsigned char>(c)))
                return false;
            break;
        case 'a':
            if (!std::islower(static_cast<unsigned char>(c)))
                return false;
            break;
        default:
            if (c != pattern[i])
                return false;
        }
    }
    return true;
}

// Matches "1970-Jan-01 00:00:00": 11 characters of date, a space and 8 of time, so `time_size` is
// 20 once the terminating zero is taken off.
constexpr char time_shape[] = "9999-Aaa-99 99:99:99";
constexpr std::size_t time_size = sizeof time_shape - 1;

mode_t current_umask()
{
    // The mask can only be read by setting it, so it is zero until the next call puts it back. No
    // other thread should create files in between.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// Sends descriptor 2 to a temporary file for the life of the object.
class stderr_capture_t {
public:
    stderr_capture_t() : path_(fs::temp_directory_path() / fs::unique_path("qd-stderr-%%%%%%%%"))
    {
        // The duplicate keeps the original standard error open while descriptor 2 points at the
        // file; `restore` needs it to undo the redirection.
        saved_ = ::dup(2);
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~stderr_capture_t()
    {
        // Does nothing if `text` has already restored the descriptor.
        restore();
        fs::remove(path_);
    }
    // Ends the capture: later writes go to the original standard error, and a second call only
    // reads the file again.
    std::string text()
    {
        restore();
        return read_file(path_);
    }

private:
    void restore()
    {
        if (saved_ >= 0) {
            ::dup2(saved_, 2);
            ::close(saved_);
            // Marks the capture as over, so that a second call neither redirects descriptor 2
            // again nor closes a number that may by then belong to another file.
            saved_ = -1;
        }
    }
    fs::path path_;
    int saved_ = -1;
};

class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        cf_log_testing::reset();
        dir_ = fs::temp_directory_path() / fs::unique_path("qd-log-%%%%%%%%");
        fs::create_directories(dir_);
    }
    void TearDown() override
    {
        // The logger lets go of its sink before the directory holding the log files is removed.
        cf_log_testing::reset();
        fs::remove_all(dir_);
    }
    // Builds the sink from a configuration but does not install it, so a test can catch what
    // opening the file throws, or hold the sink itself.
    std::shared_ptr<cf_log_t> file_sink(const fs::path& path)
    {
        qz::Log config;
        config.set_type(qz::Log::FILE);
        config.set_path(path.string());
        return make_log_sink(config);
    }
    fs::path dir_;
};

TEST_F(LogTest, ConsoleLines)
{
    stderr_capture_t capture;
    cf_log_t::install(std::make_shared<cf_console_log_t>());
    // The percent sign must come out unchanged, which shows that the text is not taken as a format
    // string.
    cf_log_t::write(cf_log_t::Warning, "disk 100% full");
    // No level has the number 9; the line is still written, under the name "Unknown".
    cf_log_t::write(static_cast<cf_log_t::level_t>(9), "odd");
    // The tagged form prints "tag-7" where the level name would stand.
    cf_log_t::write("tag", 7, "tagged");
    cf_log_t::no_memory();
    EXPECT_EQ(capture.text(), "Warning: disk 100% full\nUnknown: odd\ntag-7: tagged\nError: Not enough memory\n");
}

TEST_F(LogTest, FileLines)
{
    const auto path = dir_ / "quild.log";
    cf_log_t::install(file_sink(path));
    cf_log_t::write(cf_log_t::Notice, "ready");
    cf_log_t::write("tag", 3, "tagged");
    const std::string pid = std::to_string(::getpid());
    const std::string text = read_file(path);
    // Everything after the time is known exactly, so only the time itself is compared by shape.
    const std::string first = " [" + pid + "] Notice: ready\n";
    const std::string second = " [tag-3] tagged\n";
    // The total is asserted first because the `substr` calls below throw when their start lies
    // past the end of the text.
    ASSERT_EQ(text.size(), 2 * time_size + first.size() + second.size()) << text;
    EXPECT_TRUE(has_shape(text.substr(0, time_size), time_shape)) << text;
    EXPECT_EQ(text.substr(time_size, first.size()), first);
    const std::string rest = text.substr(time_size + first.size());
    EXPECT_TRUE(has_shape(rest.substr(0, time_size), time_shape)) << text;
    EXPECT_EQ(rest.substr(time_size), second);
    // The process mask still applies to the mode used at creation: with a mask of 022, write
    // permission for group and others is absent from the expected value.
    EXPECT_EQ(fs::status(path).permissions() & 0777, log_file_mode & ~current_umask());
}

TEST_F(LogTest, StderrWithTimestamp)
{
    stderr_capture_t capture;
    qz::Log config;
    config.set_type(qz::Log::STDERR);
    config.set_show_timestamp(true);
    cf_log_t::install(make_log_sink(config));
    cf_log_t::write(cf_log_t::Error, "boom");
    const std::string text = capture.text();
    const std::string tail = " [" + std::to_string(::getpid()) + "] Error: boom\n";
    ASSERT_EQ(text.size(), time_size + tail.size()) << text;
    EXPECT_TRUE(has_shape(text.substr(0, time_size), time_shape)) << text;
    EXPECT_EQ(text.substr(time_size), tail);

    // The same STDERR type without a timestamp gives the plain console sink.
    config.set_show_timestamp(false);
    EXPECT_NE(dynamic_cast<cf_console_log_t*>(make_log_sink(config).get()), nullptr);
}

TEST_F(LogTest, TimeText)
{
    const char* old = std::getenv("TZ");
    // Copied at once, since `setenv` may invalidate the pointer from `getenv`. Afterwards `old`
    // only tells whether the variable was set at all.
    const std::string saved = old ? old : "";
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    EXPECT_EQ(log_time_text(0), "1970-Jan-01 00:00:00");
    // 1798000000 is 20810 whole days of 86400 seconds plus 16000 seconds, and 16000 seconds are 4
    // h 26 min 40 s.
    EXPECT_EQ(log_time_text(1798000000), "2026-Dec-23 04:26:40");
    if (old)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

TEST_F(LogTest, HeldLinesReplayedByLevel)
{
    // No sink is installed and the level is Debug after the reset, so all three lines are held.
    cf_log_t::write(cf_log_t::Info, "early info");
    cf_log_t::write(cf_log_t::Debug, "early debug");
    cf_log_t::write(cf_log_t::Error, "early error");
    EXPECT_FALSE(cf_log_t::has_sink());
    // Set after the lines were written but before the install: the level in force at replay
    // decides, so the Debug line is dropped and the other two pass.
    cf_log_t::level_ = cf_log_t::Info;
    const auto path = dir_ / "held.log";
    cf_log_t::install(file_sink(path));
    EXPECT_TRUE(cf_log_t::has_sink());
    cf_log_t::write(cf_log_t::Notice, "late");
    const std::string text = read_file(path);
    const auto info = text.find("] Info: early info\n");
    const auto error = text.find("] Error: early error\n");
    const auto late = text.find("] Notice: late\n");
    // A missing line gives npos, the largest value, which could satisfy the order checks below by
    // accident; hence the assertions first.
    ASSERT_NE(info, std::string::npos) << text;
    ASSERT_NE(error, std::string::npos) << text;
    ASSERT_NE(late, std::string::npos) << text;
    EXPECT_LT(info, error);
    EXPECT_LT(error, late);
    EXPECT_EQ(text.find("early debug"), std::string::npos);

    // The list is empty after the first install.
    const auto second = dir_ / "second.log";
    cf_log_t::install(file_sink(second));
    EXPECT_EQ(read_file(second), "");
}

// The level is raised between write and install, so the only held line is filtered out and the new
// file stays empty.
TEST_F(LogTest, HeldLineBelowLevelDropped)
{
    cf_log_t::write(cf_log_t::Info, "early info");
    cf_log_t::level_ = cf_log_t::Notice;
    const auto path = dir_ / "held.log";
    cf_log_t::install(file_sink(path));
    EXPECT_EQ(read_file(path), "");
}

// Runs `body` in a child process that then calls exit(0), and gives what the
// child wrote to standard error.
std::string child_stderr(void (*body)())
{
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(ends[1], 2);
        ::close(ends[0]);
        ::close(ends[1]);
        body();
        // `exit`, unlike `_exit`, runs the exit handlers and static destructors, and the held
        // lines are flushed during that phase.
        std::exit(0);
    }
    ::close(ends[1]);
    // Reading comes before `waitpid`: a child that filled the pipe would block in its write while
    // the parent waited for it to end.
    const std::string text = read_fd(ends[0]);
    ::close(ends[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return text;
}

TEST_F(LogTest, HeldLinesFlushedAtExit)
{
    // At level Debug the flush announces itself with a line of its own, ahead of the held ones.
    EXPECT_EQ(child_stderr([] {
                  cf_log_testing::reset();
                  cf_log_t::write(cf_log_t::Info, "held info");
                  cf_log_t::write(cf_log_t::Error, "held error");
              }),
              "Debug: Flushing log...\nInfo: held info\nError: held error\n");
    EXPECT_EQ(child_stderr([] {
                  cf_log_testing::reset();
                  cf_log_t::write(cf_log_t::Info, "held info");
                  cf_log_t::write(cf_log_t::Error, "held error");
                  // Raising the level to Notice hides both the announcement and the held Info
                  // line, leaving only the error.
                  cf_log_t::level_ = cf_log_t::Notice;
              }),
              "Error: held error\n");
    // Nothing held: nothing flushed.
    EXPECT_EQ(child_stderr([] { cf_log_testing::reset(); }), "");
}

TEST_F(LogTest, FileSinkRefusesSymbolicLink)
{
    const auto target = dir_ / "target";
    {
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before the link is made.
        std::ofstream(target.string()) << "keep\n";
    }
    const auto link = dir_ / "quild.log";
    fs::create_symlink(target, link);
    try {
        file_sink(link);
        FAIL() << "a symbolic link was followed";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), boost::system::errc::too_many_symbolic_link_levels);
        // The error names the link that was configured, not the file it points to.
        EXPECT_EQ(e.path1(), link);
    }
    EXPECT_EQ(read_file(target), "keep\n");
}

// A plain blocking open of a FIFO for writing waits until a reader appears. The expected code is
// the one a non-blocking open gives when there is none.
TEST_F(LogTest, FileSinkOnFifoWithoutReaderFailsAtOnce)
{
    const auto path = dir_ / "fifo.log";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    try {
        file_sink(path);
        FAIL() << "no error";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), boost::system::errc::no_such_device_or_address);
    }
}

TEST_F(LogTest, FileSinkInMissingDirectory)
{
    const auto path = dir_ / "missing" / "quild.log";
    try {
        file_sink(path);
        FAIL() << "no error";
    } catch (const fs::filesystem_error& e) {
        // Position 0 means that the message begins with this text; a missing text would give npos.
        EXPECT_EQ(std::string(e.what()).find("Cannot create log"), 0u) << e.what();
        EXPECT_EQ(e.path1(), path);
        EXPECT_EQ(e.code(), boost::system::errc::no_such_file_or_directory);
    }
}

TEST_F(LogTest, ReinstallReopensByName)
{
    const auto path = dir_ / "quild.log";
    cf_log_t::install(file_sink(path));
    // Watches the replaced sink without keeping it alive.
    std::weak_ptr<cf_log_t> first;
    {
        // The local pointer ends with this block, so from then on only the logger can keep the
        // sink alive.
        auto sink = file_sink(path);
        first = sink;
        cf_log_t::install(sink);
    }
    cf_log_t::write(cf_log_t::Info, "before rotation");
    // A rename does not affect a file that is already open, so the earlier line stays in the
    // renamed file. The next install opens the old name afresh and creates a new file there.
    fs::rename(path, dir_ / "quild.log.1");
    cf_log_t::install(file_sink(path));
    EXPECT_TRUE(first.expired());
    cf_log_t::write(cf_log_t::Info, "after rotation");
    EXPECT_NE(read_file(dir_ / "quild.log.1").find("before rotation"), std::string::npos);
    const std::string text = read_file(path);
    EXPECT_NE(text.find("after rotation"), std::string::npos);
    EXPECT_EQ(text.find("before rotation"), std::string::npos);
}

TEST_F(LogTest, SinkKinds)
{
    qz::Log config;
    config.set_type(qz::Log::AUTO);
    // AUTO yields a null pointer instead of a sink, so a caller has to check before using the
    // result.
    EXPECT_EQ(make_log_sink(config), nullptr);

    config.set_type(qz::Log::SYSLOG);
    auto plain = std::dynamic_pointer_cast<cf_syslog_log_t>(make_log_sink(config));
    ASSERT_NE(plain, nullptr);
    // With no facility set in the configuration, the sink uses LOG_DAEMON.
    EXPECT_EQ(plain->facility(), LOG_DAEMON);
    config.set_facility(qz::Log::LOCAL3);
    auto local3 = std::dynamic_pointer_cast<cf_syslog_log_t>(make_log_sink(config));
    ASSERT_NE(local3, nullptr);
    EXPECT_EQ(local3->facility(), LOG_LOCAL3);
}

TEST(LogMaps, FacilitiesPrioritiesAndLevels)
{
    // The last two rows, 0 and 99, check the fallback to LOG_DAEMON.
    const std::pair<int, int> facilities[] = {
        {qz::Log::DAEMON, LOG_DAEMON},
        {qz::Log::USER, LOG_USER},
        {qz::Log::MAIL, LOG_MAIL},
        {qz::Log::LOCAL0, LOG_LOCAL0},
        {qz::Log::LOCAL7, LOG_LOCAL7},
        {0, LOG_DAEMON},
        {99, LOG_DAEMON},
    };
    for (const auto& [facility, expected] : facilities)
        EXPECT_EQ(syslog_facility(facility), expected) << facility;

    const std::pair<int, int> priorities[] = {
        {cf_log_t::Debug, LOG_DEBUG},     {cf_log_t::Info, LOG_INFO}, {cf_log_t::Notice, LOG_NOTICE},
        {cf_log_t::Warning, LOG_WARNING}, {cf_log_t::Error, LOG_ERR}, {7, LOG_ERR},
    };
    for (const auto& [level, expected] : priorities)
        EXPECT_EQ(syslog_priority(level), expected) << level;

    // The numbers 0 and 6 at the two ends check the fallback to Error.
    const std::pair<int, cf_log_t::level_t> config_levels[] = {
        {0, cf_log_t::Error},
        {qz::LOG_LEVEL_DEBUG, cf_log_t::Debug},
        {qz::LOG_LEVEL_INFO, cf_log_t::Info},
        {qz::LOG_LEVEL_NOTICE, cf_log_t::Notice},
        {qz::LOG_LEVEL_WARNING, cf_log_t::Warning},
        {qz::LOG_LEVEL_ERROR, cf_log_t::Error},
        {6, cf_log_t::Error},
    };
    for (const auto& [level, expected] : config_levels)
        EXPECT_EQ(log_level_from_config(level), expected) << level;

    EXPECT_EQ(level_from_name("Notice"), cf_log_t::Notice);
    // Names are matched with their case, and a name that does not match gives Error.
    EXPECT_EQ(level_from_name("notice"), cf_log_t::Error);
    EXPECT_STREQ(level_name(cf_log_t::Debug), "Debug");
    EXPECT_STREQ(level_name(-1), "Unknown");
}

// Four writers log while another thread keeps replacing the sink. No line may be lost, doubled,
// torn or moved out of its writer's order.
TEST_F(LogTest, ConcurrentWritersWhileSinksAreReplaced)
{
    constexpr int threads = 4;
    constexpr int lines = 2000;
    stderr_capture_t capture;
    cf_log_t::install(std::make_shared<cf_console_log_t>());
    std::atomic<bool> done{false};
    std::thread installer([&] {
        while (!done)
            cf_log_t::install(std::make_shared<cf_console_log_t>());
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < lines; ++i)
                cf_log_t::log(cf_log_t::Info, "writer ", t, " line ", i);
        });
    }
    for (auto& w : writers)
        w.join();
    // Set only after the writers have been joined, so sinks keep being replaced for as long as
    // lines are written.
    done = true;
    installer.join();

    std::istringstream in(capture.text());
    // Holds, for each writer, the number its next line must carry. Writers may interleave in any
    // order, but each one's own lines must count up from 0.
    std::vector<int> next(threads, 0);
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        int t = -1;
        int i = -1;
        int used = 0;
        // %n stores how many characters were consumed and is not counted in the result, so a full
        // match returns 2. Comparing `used` with the line length then catches trailing text from
        // another line.
        ASSERT_EQ(std::sscanf(line.c_str(), "Info: writer %d line %d%n", &t, &i, &used), 2) << line;
        ASSERT_EQ(static_cast<std::size_t>(used), line.size()) << line;
        // Checked before `t` is used as an index into `next`.
        ASSERT_TRUE(t >= 0 && t < threads) << line;
        EXPECT_EQ(i, next[t]++);
        ++count;
    }
    EXPECT_EQ(count, threads * lines);
}

} // namespace
