// Process-level tests: the real daemon under the supervisor stand-in, over
// a real socket pair.
#include "testing/daemon_under_test.h"
#include "testing/default_config.h"
#include "testing/korad_standin.h"

#include "ostk_client_ipc.pb.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace qd::standin {
namespace {

namespace fs = boost::filesystem;
using namespace std::chrono_literals;
using Tag = qz::QuilD2KoradMessage;
using Answer = qz::Korad2QuilDMessage;

// QD_BINARY_DIR must expand to a string literal, since it is joined to the text after it at
// compile time. Both programs are taken from the build tree, so they have to be built before these
// tests run.
const std::string daemon_path = QD_BINARY_DIR "/core/tavri-quild";
const std::string standin_path = QD_BINARY_DIR "/testing/korad-standin";

// A file that can't be opened gives an empty string and no exception, so a missing log shows up as
// a failed search in the caller. Reading to the end of the stream, not by file size, also suits
// /proc files, which report size 0.
std::string read_file(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
int count_of(const std::string& text, const std::string& what)
{
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class DaemonUnderKorad : public ::testing::Test {
protected:
    // dir_ must stay declared before korad_: members are initialised in declaration order, and
    // make_options() already creates the directory and builds the stderr path from dir_.
    DaemonUnderKorad()
        : dir_(fs::temp_directory_path() / fs::unique_path("quild-test-%%%%%%%%")), korad_(make_options())
    {
    }
    ~DaemonUnderKorad() override
    {
        // The error_code overload keeps a failed removal from throwing. An exception leaving a
        // destructor would terminate the whole test program.
        boost::system::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    korad_options_t make_options()
    {
        fs::create_directories(dir_);
        // Set explicitly because the umask may have narrowed the mode at creation. A daemon that
        // has switched to another user must still be able to pass through this directory to its
        // files.
        fs::permissions(dir_, fs::perms(0755));
        korad_options_t options;
        options.daemon_path = daemon_path;
        options.stderr_path = (dir_ / "stderr").string();
        return options;
    }

    // A configuration that logs to standard error at `level`.
    static qz::QuilDConfig config(qz::LogLevel level = qz::LOG_LEVEL_INFO)
    {
        qz::QuilDConfig c;
        c.set_log_level(level);
        c.mutable_actual_log()->set_type(qz::Log::STDERR);
        // Naming the user the test already runs as means that no switch is needed, so the same
        // configuration works with and without root. Tests about other users overwrite this field
        // in their own copy.
        c.mutable_run_as_user()->set_uid(::getuid());
        return c;
    }

    // Has to return void, because ASSERT_TRUE leaves the function with a bare return. A test may
    // call it again once exit_status() has seen the previous daemon end, as the loops over several
    // cases do.
    void start_and_expect_request()
    {
        korad_.start();
        auto first = korad_.receive(2s);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->tag(), Tag::GET_CONFIG_REQUEST);
    }

    // Returns a value, so it can only use EXPECT. A daemon that is still running after five
    // seconds records a failure and yields -1, which matches none of the statuses the tests
    // compare with.
    int exit_status()
    {
        std::optional<int> status = korad_.wait_exit(5s);
        EXPECT_TRUE(status);
        return status.value_or(-1);
    }

    // Call it after exit_status() when checking for lines or counting them, so that the daemon has
    // written everything, including its exit line.
    std::string stderr_text() { return read_file((dir_ / "stderr").string()); }

    fs::path dir_;
    korad_t korad_;
};

TEST_F(DaemonUnderKorad, AppliesReportsReloadsAndEndsOnSigterm)
{
    start_and_expect_request();
    const qz::QuilDConfig c = config();
    korad_.send_config(c);
    auto info = korad_.receive_tag(Tag::MY_INFO_NOTIFICATION, c, 2s);
    ASSERT_TRUE(info);
    // The revision ties the report to a particular answer: 1 for the first configuration and 2 for
    // the one sent after SIGHUP. A stale report would carry the old number.
    EXPECT_EQ(info->config_revision(), 1u);

    // Statistics come every second from start-up on.
    auto stat = korad_.receive_tag(Tag::MY_STAT_NOTIFICATION, c, 1200ms);
    ASSERT_TRUE(stat);
    EXPECT_FALSE(stat->has_config_revision());

    // A reload is driven by the daemon: the signal only makes it ask again, and the new
    // configuration goes out as the answer to that request. Sending it before the request arrives
    // would be an unasked answer.
    korad_.signal(SIGHUP);
    auto again = korad_.receive_tag(Tag::GET_CONFIG_REQUEST, c, 2s);
    ASSERT_TRUE(again);
    korad_.send_config(c);
    info = korad_.receive_tag(Tag::MY_INFO_NOTIFICATION, c, 2s);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->config_revision(), 2u);

    korad_.signal(SIGTERM);
    EXPECT_EQ(exit_status(), 107);
    const std::string log = stderr_text();
    // Each applied configuration logs this line and the ready line once, so the start and the one
    // reload give two of each.
    EXPECT_EQ(count_of(log, "Notice: QuilD "), 2) << log;
    EXPECT_EQ(count_of(log, ": Ready for service\n"), 2) << log;
    EXPECT_NE(log.find("Notice: SIGHUP received, config will be ordered from KoraD\n"), std::string::npos) << log;
    // Both lines are searched as one string, which also proves that nothing is logged between
    // them.
    EXPECT_NE(log.find("Notice: Termination signal received, exiting...\n"
                       "Notice: Exit with status 107 (Process terminated by signal)\n"),
              std::string::npos)
        << log;
}

// One bad frame and the way the daemon must end on it. `name` becomes part of the test name, so it
// must be unique and hold only letters, digits and underscores. `log_line` is matched as a
// substring and may be just the start of a line.
struct violation_t {
    const char* name;
    std::string frame;
    int status;
    const char* log_line;
};

// The path and the error are set independently so that a message can carry both, which the daemon
// rejects as "socket_path ^ error". With only the path set the message is well formed, and is
// wrong only because nobody asked for it.
std::string frame_of(Answer::MessageTag tag, bool path, bool error)
{
    Answer a;
    a.set_tag(tag);
    if (path)
        a.set_socket_path("/run/x.sock");
    if (error)
        a.mutable_error()->set_code(qz::EC_NOT_INSTALLED);
    return a.SerializeAsString();
}

// Decodes as a message, with its tag and revision in place, but lacks the config itself. This
// reaches the daemon's check of the contents, where the garbage frame already fails at decoding.
std::string config_without_config()
{
    Answer a;
    a.set_tag(Answer::GET_CONFIG_RESPONSE);
    a.set_config_revision(1);
    return a.SerializeAsString();
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// violation_t. Without it a failure would print the raw bytes of the struct.
void PrintTo(const violation_t& v, std::ostream* os) { *os << v.name; }

// The fixture already derives from ::testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class DaemonViolation : public DaemonUnderKorad, public ::testing::WithParamInterface<violation_t> {};

TEST_P(DaemonViolation, EndsWithItsStatus)
{
    const violation_t& v = GetParam();
    start_and_expect_request();
    // The frame takes the place of the answer to the configuration request, so it is the first
    // thing the daemon receives and no configuration has been applied yet.
    korad_.send_frame(v.frame);
    EXPECT_EQ(exit_status(), v.status);
    const std::string log = stderr_text();
    EXPECT_NE(log.find(v.log_line), std::string::npos) << log;
    // The " (" after the number makes the match exact: status 8 can't be satisfied by a longer
    // number that begins with 8.
    EXPECT_NE(log.find("Exit with status " + std::to_string(v.status) + " ("), std::string::npos) << log;
}

// Frames that break the message format or its field rules end with status 8. The last one is valid
// in itself but answers a request the daemon never made, which ends with 69.
INSTANTIATE_TEST_SUITE_P(
    Frames, DaemonViolation,
    ::testing::Values(
        violation_t{"garbage", std::string("\xff\xff\xff", 3), 8, "Error: KoraD tie IPC: bad IPC message format\n"},
        violation_t{"config_missing", config_without_config(), 8, "KoraD tie IPC message: config: Invalid IPC"},
        violation_t{"path_and_error", frame_of(Answer::GET_OSTK_RESPONSE, true, true), 8,
                    "KoraD tie IPC message: socket_path ^ error"},
        violation_t{"unasked_answer", frame_of(Answer::GET_MELVID_RESPONSE, true, false), 69,
                    "KoraD tie: get melvid: Invalid state"}),
    [](const auto& info) { return std::string(info.param.name); });

// The daemon does not outlive its supervisor: end of file on the link, with no signal sent, is
// enough to end it. The loss is logged for the IPC layer and again for the tie above it.
TEST_F(DaemonUnderKorad, LostLinkEndsWithStatusOne)
{
    start_and_expect_request();
    korad_.close_link();
    EXPECT_EQ(exit_status(), 1);
    const std::string log = stderr_text();
    EXPECT_NE(log.find("Error: KoraD tie IPC: End of file"), std::string::npos) << log;
    EXPECT_NE(log.find("Error: KoraD tie: End of file"), std::string::npos) << log;
    EXPECT_NE(log.find("Exit with status 1 (Error on monitor channel)"), std::string::npos) << log;
}

TEST_F(DaemonUnderKorad, RefusedRunAsUserIsAConfigurationFailure)
{
    struct case_t {
        std::function<void(qz::LocalUser&)> set;
        const char* text;
    };
    // The numeric cases sit at the edges of a 32-bit uid. 4294967296 is 2^32 and would be cut to
    // 0, which is root; 4294967295 equals (uid_t)-1, which the set-id calls take as "leave
    // unchanged". The last text stops at the colon because the system's error wording follows.
    const case_t cases[] = {
        {[](qz::LocalUser& u) { u.set_uid(4294967296); }, "run_as_user uid 4294967296: Invalid option value"},
        {[](qz::LocalUser& u) { u.set_uid(-1); }, "run_as_user uid -1: Invalid option value"},
        {[](qz::LocalUser& u) { u.set_uid(4294967295); }, "run_as_user uid 4294967295: Invalid option value"},
        {[](qz::LocalUser& u) {
             // config() has already filled in a uid, so it is cleared to leave the name as the
             // only choice of user.
             u.clear_uid();
             u.set_name("no-such-quild-user");
         },
         "getpwnam(\"no-such-quild-user\"): "},
    };
    for (const case_t& c : cases) {
        start_and_expect_request();
        qz::QuilDConfig bad = config();
        c.set(*bad.mutable_run_as_user());
        korad_.send_config(bad);
        EXPECT_EQ(exit_status(), 102) << c.text;
        // The failure comes before any sink: the held lines reach stderr.
        const std::string log = stderr_text();
        EXPECT_NE(log.find(std::string("Error: ") + c.text), std::string::npos) << log;
        EXPECT_EQ(log.find("Ready for service"), std::string::npos) << log;
    }
}

TEST_F(DaemonUnderKorad, OtherUserWhileNotRootAsksForRestart)
{
    // Root could carry out the switch, so the refusal tested here only occurs without privileges.
    if (::geteuid() == 0)
        GTEST_SKIP() << "covered as root by DaemonAsRoot";
    start_and_expect_request();
    qz::QuilDConfig other = config();
    other.mutable_run_as_user()->set_uid(::getuid() + 1);
    korad_.send_config(other);
    // Status 0 is a request to be started again, not a plain success: the new user can only take
    // effect in a fresh process.
    EXPECT_EQ(exit_status(), 0);
    const std::string log = stderr_text();
    EXPECT_NE(log.find("Notice: Restart needed: Can not change process uid"), std::string::npos) << log;
    EXPECT_NE(log.find("Notice: Will restart for config changes to take effect\n"), std::string::npos) << log;
}

TEST_F(DaemonUnderKorad, InheritedDescriptorsAreClosedAndNoPrivilegesAreGainedLater)
{
    // A descriptor the parent leaves open (no close-on-exec) for the child.
    const std::string stray_path = (dir_ / "stray").string();
    // Opened before the daemon is started so that the child inherits it. The test closes its own
    // copy afterwards, which leaves the child's copy untouched.
    const int stray = ::open(stray_path.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(stray, 0);
    start_and_expect_request();
    ::close(stray);
    qz::QuilDConfig c = config();
    korad_.send_config(c);
    // The info message shows that the configuration has been applied. Looking into /proc earlier
    // could catch the daemon before it has finished setting itself up.
    ASSERT_TRUE(korad_.receive_tag(Tag::MY_INFO_NOTIFICATION, c, 2s)) << stderr_text();
    const std::string fd_dir = "/proc/" + std::to_string(korad_.pid()) + "/fd";
    for (const auto& entry : fs::directory_iterator(fd_dir)) {
        // A descriptor may vanish between listing and reading the link. The error is then ignored
        // and the empty path simply differs from stray_path.
        boost::system::error_code error;
        EXPECT_NE(fs::read_symlink(entry.path(), error).string(), stray_path) << entry.path();
    }
    EXPECT_NE(read_file("/proc/" + std::to_string(korad_.pid()) + "/status").find("NoNewPrivs:\t1\n"),
              std::string::npos);
}

class DaemonAsRoot : public DaemonUnderKorad {
protected:
    void SetUp() override
    {
        // Skipping in SetUp() keeps the test body from running at all. The non-root side of a user
        // change is covered by OtherUserWhileNotRootAsksForRestart.
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root";
    }

    // Returns the whitespace-separated values of one line of /proc/PID/status; "Uid" gives four
    // strings. The name must stand at the start of the line and be followed by a colon. An absent
    // field gives an empty vector, which fails the comparison in the caller.
    static std::vector<std::string> status_field(pid_t pid, const std::string& name)
    {
        std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind(name + ":", 0) == 0) {
                std::istringstream fields(line.substr(name.size() + 1));
                std::vector<std::string> out;
                std::string f;
                while (fields >> f)
                    out.push_back(f);
                return out;
            }
        }
        return {};
    }
};

TEST_F(DaemonAsRoot, SwitchesUserWithOnlyItsGroupAndHandsItTheLogFile)
{
    // The Uid and Gid lines list the real, effective, saved and filesystem ids. All four must have
    // changed, because a saved id of 0 would let the process become root again.
    const std::vector<std::string> nobody(4, "65534");
    for (const bool by_name : {true, false}) {
        SCOPED_TRACE(by_name ? "by name" : "by uid");
        // Each pass has its own log file, so the counts below start from zero and the ownership
        // check sees a file created in this pass.
        const std::string log_path = (dir_ / (by_name ? "name.log" : "uid.log")).string();
        qz::QuilDConfig c = config(qz::LOG_LEVEL_DEBUG);
        c.mutable_actual_log()->set_type(qz::Log::FILE);
        c.mutable_actual_log()->set_path(log_path);
        if (by_name) {
            c.mutable_run_as_user()->clear_uid();
            c.mutable_run_as_user()->set_name("nobody");
        } else {
            c.mutable_run_as_user()->set_uid(65534);
        }
        start_and_expect_request();
        korad_.send_config(c);
        ASSERT_TRUE(korad_.receive_tag(Tag::MY_INFO_NOTIFICATION, c, 2s));
        EXPECT_EQ(status_field(korad_.pid(), "Uid"), nobody);
        EXPECT_EQ(status_field(korad_.pid(), "Gid"), nobody);
        // A single entry shows that root's supplementary groups were dropped along with the uid
        // and gid.
        EXPECT_EQ(status_field(korad_.pid(), "Groups"), std::vector<std::string>{"65534"});
        EXPECT_EQ(status_field(korad_.pid(), "NoNewPrivs"), std::vector<std::string>{"1"});
        struct stat st {};
        ASSERT_EQ(::stat(log_path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u);
        // The mask removes the file type and keeps the permission, set-id and sticky bits, so an
        // unexpected special bit would fail too.
        EXPECT_EQ(st.st_mode & 07777, 0640u);

        // The same user again is applied in place.
        korad_.signal(SIGHUP);
        ASSERT_TRUE(korad_.receive_tag(Tag::GET_CONFIG_REQUEST, c, 2s));
        korad_.send_config(c);
        ASSERT_TRUE(korad_.receive_tag(Tag::MY_INFO_NOTIFICATION, c, 2s));

        // Another user needs a restart: status 0.
        qz::QuilDConfig other = c;
        // `other` is a copy of c, which selects the user by name in the first pass. Uid 1 differs
        // from the running 65534, and the process has already given up the right to switch.
        other.mutable_run_as_user()->clear_name();
        other.mutable_run_as_user()->set_uid(1);
        korad_.signal(SIGHUP);
        ASSERT_TRUE(korad_.receive_tag(Tag::GET_CONFIG_REQUEST, c, 2s));
        korad_.send_config(other);
        EXPECT_EQ(exit_status(), 0);

        const std::string log = read_file(log_path);
        // Three configurations were sent but only two became ready: the first one and its repeat.
        // The one with the other user ends the daemon before that line.
        EXPECT_EQ(count_of(log, ": Ready for service\n"), 2) << log;
        EXPECT_NE(log.find("Debug: Run as user 65534:65534\n"), std::string::npos) << log;
        EXPECT_NE(log.find("Notice: Restart needed: Can not change process uid: Permission denied\n"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("Notice: Will restart for config changes to take effect\n"), std::string::npos) << log;
        EXPECT_NE(log.find("Notice: Exit with status 0 (Success)\n"), std::string::npos) << log;
    }
}

TEST_F(DaemonAsRoot, RootTargetNeedsNoSwitch)
{
    // Debug level is what makes the last check meaningful: the "Run as user" line is a Debug line,
    // so at a higher level it would be absent in any case.
    qz::QuilDConfig c = config(qz::LOG_LEVEL_DEBUG);
    c.mutable_run_as_user()->set_uid(0);
    start_and_expect_request();
    korad_.send_config(c);
    ASSERT_TRUE(korad_.receive_tag(Tag::MY_INFO_NOTIFICATION, c, 2s));
    korad_.signal(SIGTERM);
    EXPECT_EQ(exit_status(), 107);
    EXPECT_EQ(stderr_text().find("Run as user "), std::string::npos);
}

// The stand-in program itself, as the README runs it.
class StandinProgram : public ::testing::Test {
protected:
    // A configuration file of the daemon that runs it as `user` ("uid: 1",
    // "name: \"nobody\"") and logs its Notice lines on standard error.
    static void write_user_config(const fs::path& file, const char* user)
    {
        // The stream is a temporary, so the file is flushed and closed when the statement ends.
        // Callers can start the program or send SIGHUP right after. `user` is pasted in unchanged
        // and must be valid protobuf text.
        std::ofstream(file.string()) << "log_level: LOG_LEVEL_NOTICE\nactual_log { type: STDERR }\n"
                                     << "run_as_user { " << user << " }\n";
    }

    void start(const std::vector<std::string>& args)
    {
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::dup2(out[1], 2);
            ::close(out[0]);
            ::close(out[1]);
            std::vector<std::string> text{standin_path};
            text.insert(text.end(), args.begin(), args.end());
            // argv points into the strings of `text`, so that vector must be complete first:
            // adding to it later could move the strings and leave the pointers dangling.
            std::vector<char*> argv;
            for (std::string& a : text)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        // With the write end closed in this process, reading reaches end of file once the last
        // child holding the pipe has gone; wait_for() and wait_exit() depend on that.
        out_ = out[0];
    }
    ~StandinProgram() override
    {
        // wait_exit() sets pid_ to -1 after reaping the child, so this never signals a process id
        // that the system may have given to someone else. It acts when a test stops early.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0)
            ::close(out_);
    }

    // Reads output until it holds `what` at least `times` times (the
    // stand-in's and the daemon's lines interleave); false at the deadline
    // or at the end of the output.
    bool wait_for(const std::string& what, int times = 1, std::chrono::milliseconds timeout = 3000ms)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // Checked before reading, because an earlier call may already have taken in the text.
            // Occurrences count from the start of the program, so waiting for a second "Ready for
            // service" needs times = 2.
            if (count_of(seen_, what) >= times)
                return true;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd p{out_, POLLIN, 0};
            // A time-out or an interrupted poll goes back to the top, where the deadline decides.
            // The remaining time is worked out afresh each round, so steady output can't stretch
            // the wait.
            if (::poll(&p, 1, int(left.count())) <= 0)
                continue;
            char buffer[4096];
            const ssize_t n = ::read(out_, buffer, sizeof buffer);
            if (n <= 0)
                return false;
            seen_.append(buffer, std::size_t(n));
        }
    }

    // Gives the exit status, or -1 if the program was killed by a signal or still runs after five
    // seconds. Once it has reaped the child, seen_ also holds the last lines, so checks on the
    // complete output belong after this call.
    int wait_exit()
    {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                // The character is one the output is not expected to contain, so the call goes on
                // reading until end of file or the one-second limit.
                wait_for("\x01", 1, 1000ms); // drains the output up to its end
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            ::usleep(5000);
        }
        return -1;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    // All output since start(), never cleared; wait_for() is the one place that adds to it.
    std::string seen_;
};

TEST_F(StandinProgram, RunsTheDaemonWithTheDefaultConfiguration)
{
    // The embedded configuration on ports and a socket path of the test's
    // own: the fixed ones may be taken (a demo may be running).
    const fs::path dir = fs::temp_directory_path() / fs::unique_path("quild-standin-test-%%%%%%%%");
    fs::create_directories(dir);
    qz::QuilDConfig config = default_config();
    // The port objects live until the end of the test, so they outlast the daemon's use of the
    // numbers. The loop gives the first to milter, the second to spamd and the third to rspamd.
    const reserved_port_t ports[3];
    const reserved_port_t* port = ports;
    for (auto* list : {config.mutable_milter_socket(), config.mutable_spamd_socket(), config.mutable_rspamd_socket()})
        list->mutable_socket(0)->mutable_ip()->set_port(*port++);
    config.set_actual_socket((dir / "quild.sock").string());
    // The demo's resolv.conf and category directory are not the test's.
    std::ofstream((dir / "resolv.conf").string()) << "nameserver 127.0.0.1\n";
    config.set_dns_resolver_conf_path((dir / "resolv.conf").string());
    config.clear_kuv_dir();
    // Debug, for the state collector's line below.
    config.set_log_level(qz::LOG_LEVEL_DEBUG);
    const std::string file = (dir / "default.conf").string();
    // DebugString() writes the protobuf text format, which is what --config reads.
    std::ofstream(file) << config.DebugString();
    start({"--config", file});
    ASSERT_TRUE(wait_for("-> GET_CONFIG_RESPONSE revision 1")) << seen_;
    ASSERT_TRUE(wait_for(": Ready for service")) << seen_;
    ::kill(pid_, SIGHUP);
    ASSERT_TRUE(wait_for("-> GET_CONFIG_RESPONSE revision 2")) << seen_;
    ASSERT_TRUE(wait_for(": Ready for service", 2)) << seen_;
    ::kill(pid_, SIGTERM);
    EXPECT_EQ(wait_exit(), 107) << seen_;
    EXPECT_NE(seen_.find("Exit with status 107 (Process terminated by signal)"), std::string::npos) << seen_;
    EXPECT_EQ(seen_.find("Error: "), std::string::npos) << seen_;
    // One record, one line: the engines' states are on the line that
    // announces them.
    const auto info = seen_.find("Info collector: sending appinfo: ");
    // Must stop the test here: substr() throws when its start is npos.
    ASSERT_NE(info, std::string::npos) << seen_;
    const std::string line = seen_.substr(info, seen_.find('\n', info) - info);
    EXPECT_NE(line.find("dnsxl_state: "), std::string::npos) << line;
    fs::remove_all(dir);
}

// The front ends' scan options are set as a supervisor sets them (unset, a
// nesting limit of 0 would stop every body or attachment rule at the top
// level) and shown by --print-default-config.
TEST_F(StandinProgram, DefaultConfigurationSetsTheScanOptions)
{
    start({"--print-default-config"});
    EXPECT_EQ(wait_exit(), 0);
    // seen_ is filled only by wait_exit() here, so the parse must follow it. Standard error is on
    // the same pipe, so any extra line would make the parse fail.
    const qz::QuilDConfig printed = parse_config_text(seen_);
    // An empty message returns the defaults declared in the schema, so the expected limits follow
    // the schema and are not repeated as numbers here.
    const ot::ScanOptions schema;
    EXPECT_EQ(printed.milter_scan_timeout(), 60000u);
    for (const std::string fe : {"milter", "spamd", "rspamd"}) {
        SCOPED_TRACE(fe);
        const auto* d = printed.GetDescriptor();
        const auto* r = printed.GetReflection();
        // Reflection lets one set of checks serve all three prefixes, for example "milter" + "_" +
        // "scan_timeout". HasField() matters because reading an unset field would quietly return
        // its default. An unknown name records a failure and gives 0 in place of using a null
        // descriptor.
        const auto value = [&](const std::string& name) {
            const auto* field = d->FindFieldByName(fe + "_" + name);
            EXPECT_TRUE(field && r->HasField(printed, field)) << name;
            return field ? r->GetUInt32(printed, field) : 0u;
        };
        EXPECT_GT(value("scan_timeout"), 0u);
        EXPECT_EQ(value("packer_max_level"), schema.packer_max_level());
        EXPECT_EQ(value("archive_max_level"), schema.archive_max_level());
        EXPECT_EQ(value("mail_max_level"), schema.mail_max_level());
        EXPECT_EQ(value("container_max_level"), schema.container_max_level());
        EXPECT_EQ(value("max_compression_ratio"), schema.max_compression_ratio());
        const auto* heuristic = d->FindFieldByName(fe + "_heuristic_analysis");
        EXPECT_TRUE(r->HasField(printed, heuristic));
    }
    // What could not be checked is never delivered.
    EXPECT_TRUE(printed.milter_block_unchecked());
    EXPECT_TRUE(printed.spamd_block_unchecked());
    EXPECT_TRUE(printed.rspamd_block_unchecked());
}

TEST_F(StandinProgram, StartsTheDaemonAgainAfterStatusZero)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    const fs::path file = fs::temp_directory_path() / fs::unique_path("quild-standin-%%%%%%%%.conf");
    const auto write = [&](const char* user) { write_user_config(file, user); };
    write("name: \"nobody\"");
    start({"--config", file.string()});
    ASSERT_TRUE(wait_for(": Ready for service")) << seen_;
    write("uid: 1");
    ::kill(pid_, SIGHUP);
    ASSERT_TRUE(wait_for("tavri-quild exited with status 0")) << seen_;
    ASSERT_TRUE(wait_for("restarted")) << seen_;
    ASSERT_TRUE(wait_for("-> GET_CONFIG_RESPONSE revision 3")) << seen_;
    ASSERT_TRUE(wait_for(": Ready for service", 2)) << seen_;
    ::kill(pid_, SIGTERM);
    EXPECT_EQ(wait_exit(), 107) << seen_;
    fs::remove(file);
}

TEST_F(StandinProgram, AStableRunForgivesTheEarlierRestarts)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    const fs::path file = fs::temp_directory_path() / fs::unique_path("quild-standin-%%%%%%%%.conf");
    const auto write = [&](const char* user) { write_user_config(file, user); };
    write("name: \"nobody\"");
    // One restart in a row, and every run counts as stable: each of the
    // three user changes below is a restart the stand-in grants.
    start({"--config", file.string(), "--max-restarts", "1", "--stable-seconds", "0"});
    ASSERT_TRUE(wait_for(": Ready for service")) << seen_;
    // The user alternates so that every change differs from the running one: nobody to 1, back to
    // nobody, then 1 again. Each round waits for the new daemon to be ready before the next
    // SIGHUP; after change 2 that means two restarts and three ready lines.
    for (int change = 1; change <= 3; ++change) {
        write(change % 2 ? "uid: 1" : "name: \"nobody\"");
        ::kill(pid_, SIGHUP);
        ASSERT_TRUE(wait_for("restarted", change)) << seen_;
        ASSERT_TRUE(wait_for(": Ready for service", change + 1)) << seen_;
    }
    ::kill(pid_, SIGTERM);
    EXPECT_EQ(wait_exit(), 107) << seen_;
    fs::remove(file);
}

TEST(StandinRestartBudget, CountsRestartsInARowAndForgivesAfterAStableRun)
{
    using std::chrono::seconds;
    // The argument of allow() is how long the run that just ended lasted. With a limit of 2, runs
    // of 1 and 5 seconds use up the budget and 59 is refused. Exactly 60 counts as stable, so the
    // count starts again with that restart as its first.
    restart_budget_t budget(2, seconds(60));
    EXPECT_TRUE(budget.allow(seconds(1)));
    EXPECT_TRUE(budget.allow(seconds(5)));
    EXPECT_FALSE(budget.allow(seconds(59)));
    // A run of a stable minute starts the count anew.
    EXPECT_TRUE(budget.allow(seconds(60)));
    EXPECT_TRUE(budget.allow(seconds(2)));
    EXPECT_FALSE(budget.allow(seconds(2)));
    // A limit of 0 grants nothing, even after a run far beyond the stable time: clearing the count
    // doesn't create an allowance.
    restart_budget_t none(0, seconds(60));
    EXPECT_FALSE(none.allow(seconds(3600)));
}

TEST(StandinDefaultConfig, ParsesAndNamesTheCurrentUser)
{
    const qz::QuilDConfig c = default_config();
    EXPECT_EQ(c.run_as_user().uid(), ::getuid());
    EXPECT_EQ(c.actual_log().type(), qz::Log::STDERR);
    EXPECT_EQ(c.milter_socket().socket(0).ip().port(), 17025u);
    EXPECT_GT(c.milter_rule_set().rule_size(), 0);
    // An unknown enum name must throw, so that a mistyped file can't yield a partly filled
    // configuration.
    EXPECT_THROW(parse_config_text("log_level: NOT_A_LEVEL"), std::runtime_error);
}

} // namespace
} // namespace qd::standin

namespace qd::standin {
namespace {

// The sample production configuration that ships in the documentation:
// its own account, packaged paths, unchecked mail blocked. Applied by the
// real daemon with its paths, ports and account rewritten into a
// directory of the test's own, it comes up without an error or warning.
TEST_F(StandinProgram, AppliesTheSampleProductionConfiguration)
{
    // The checks that follow are on the file as shipped; the changes are made to a copy further
    // down. rfind(prefix, 0) returns 0 only if the text starts with the prefix.
    const qz::QuilDConfig sample = load_config_file(QD_SOURCE_DIR "/doc/quild.conf");
    EXPECT_FALSE(sample.run_as_user().name().empty());
    EXPECT_NE(sample.run_as_user().name(), "root");
    EXPECT_TRUE(sample.milter_block_unchecked() && sample.spamd_block_unchecked() && sample.rspamd_block_unchecked());
    EXPECT_EQ(sample.actual_socket().rfind("/run/tavri-quild/", 0), 0u);
    EXPECT_EQ(sample.kuv_dir().rfind("/var/lib/tavri-quild/", 0), 0u);
    EXPECT_EQ(sample.templates_dir(), "/usr/share/tavri-quild/templates");
    EXPECT_NE(sample.actual_log().type(), qz::Log::STDERR);

    const fs::path dir = fs::temp_directory_path() / fs::unique_path("quild-sample-%%%%%%%%");
    fs::create_directories(dir / "kuv");
    qz::QuilDConfig config = sample;
    config.mutable_run_as_user()->set_uid(::getuid());
    config.mutable_actual_log()->set_type(qz::Log::STDERR);
    config.set_actual_socket((dir / "quild.sock").string());
    config.set_kuv_dir((dir / "kuv").string());
    config.set_templates_dir(QD_SOURCE_DIR "/templates");
    std::ofstream((dir / "resolv.conf").string()) << "nameserver 127.0.0.1\n";
    config.set_dns_resolver_conf_path((dir / "resolv.conf").string());
    // Declared outside the loop so that every reserved port lives until the test ends, after the
    // daemon has stopped.
    std::vector<reserved_port_t> ports;
    for (auto* list : {config.mutable_milter_socket(), config.mutable_spamd_socket(), config.mutable_rspamd_socket()})
        for (auto& socket : *list->mutable_socket()) {
            // A local socket keeps its file name and moves to the test's directory, so one ending
            // in milter.sock becomes milter.sock there, the path checked below. Every other socket
            // gets a port of its own.
            if (socket.has_local())
                socket.set_local((dir / fs::path(socket.local()).filename()).string());
            else
                socket.mutable_ip()->set_port(ports.emplace_back().number());
        }
    const std::string file = (dir / "quild.conf").string();
    std::ofstream(file) << config.DebugString();

    start({"--config", file});
    ASSERT_TRUE(wait_for(": Ready for service")) << seen_;
    // Checked before SIGTERM, while the daemon is still serving on the socket.
    EXPECT_TRUE(fs::exists(dir / "milter.sock")) << seen_;
    ::kill(pid_, SIGTERM);
    EXPECT_EQ(wait_exit(), 107) << seen_;
    EXPECT_EQ(seen_.find("Error: "), std::string::npos) << seen_;
    EXPECT_EQ(seen_.find("Warning: "), std::string::npos) << seen_;
    fs::remove_all(dir);
}

} // namespace
} // namespace qd::standin
