// The four front ends' observers inside the root object: configurations
// applied through the KoraD link open, keep and close their listeners.
#include "core/inventory.h"
#include "core/members.h"
#include "core/test_support.h"

#include "framework/version.h"
#include "testing/own_address.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace qd {
namespace {

using namespace std::chrono_literals;
using qd::test::own_config;

// The process id keeps test processes running side by side apart: process 1234 gets
// "/tmp/qd-fe-1234-milter.sock" for "milter".
std::string socket_path(const std::string& name)
{
    return "/tmp/qd-fe-" + std::to_string(::getpid()) + "-" + name + ".sock";
}

// `lstat` does not follow symbolic links, so this asks about the directory entry itself, whether
// or not anything listens on it.
bool exists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// A local stream connect succeeds once the kernel has queued it on the listening socket. It
// therefore works here although the event loop is not running and nothing has accepted the
// connection.
bool can_connect(const std::string& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // `copy` adds no terminator; the limit leaves the last byte of the zeroed array as the closing
    // null.
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

void add_local(qz::AnySocketList& list, const std::string& path) { list.add_socket()->set_local(path); }

void add_ip(qz::AnySocketList& list, std::uint32_t port)
{
    auto* ip = list.add_socket()->mutable_ip();
    ip->set_address("127.0.0.1");
    ip->set_port(port);
}

// Runs a whole root object against a KoraD peer in the same process and the same thread. Tests
// send configurations with `apply`, then judge the outcome by the captured log and by the socket
// files.
class FrontEnds : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Capturing starts before the root object is built, so that its start-up lines are
        // recorded too.
        log_ = qd::test::capture_log();
        inventory_ = std::make_unique<inventory_t>(peer_.daemon_fd);
        // The daemon speaks first on the link; its message is taken off before a test sends a
        // configuration.
        auto first = peer_.receive(inventory_->get_io_service());
        ASSERT_TRUE(first);
    }
    void TearDown() override
    {
        // The root object goes first, so that its shutdown can remove the socket files itself. The
        // loop then clears what a failed test left behind; unlinking a path that is already gone
        // does no harm.
        inventory_.reset();
        for (const std::string& path : paths_)
            ::unlink(path.c_str());
    }

    // Records the path for `TearDown` and returns a copy, which stays valid when a later call
    // makes the vector grow.
    std::string path(const std::string& name)
    {
        paths_.push_back(socket_path(name));
        return paths_.back();
    }

    // Applies `config` through the KoraD link: EC_OK once it is in service,
    // else the code the apply ended the event loop with.
    qz::ErrorCode apply(const qz::QuilDConfig& config)
    {
        // The revision grows with each call, starting at 1, so that no two configurations of a
        // test share one.
        peer_.send_config(++revision_, config);
        const std::string ready = std::string("Notice: QuilD ") + qd::version + ": Ready for service";
        // The log keeps the lines of earlier calls, so readiness means one more such line than
        // before, not merely its presence.
        const std::size_t before = count(ready);
        auto& io = inventory_->get_io_service();
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        try {
            while (count(ready) == before && std::chrono::steady_clock::now() < deadline) {
                // An io_context that has run out of work stays stopped, and further runs return at
                // once until `restart`. The 20 ms limit lets the loop look at the log and the
                // deadline even when no handler is due.
                io.restart();
                io.run_one_for(20ms);
            }
        } catch (qz::ErrorCode code) {
            // A failed apply leaves the event loop as a thrown error code, which passes through
            // `run_one_for` to here.
            return code;
        }
        return count(ready) > before ? qz::EC_OK : qz::EC_NETWORK_TIMEDOUT;
    }

    // Compares whole lines: a line that merely contains the text is not counted.
    std::size_t count(const std::string& line)
    {
        std::size_t n = 0;
        for (const std::string& l : log_->lines())
            n += l == line;
        return n;
    }

    // The Starting and Stopping lines of the listeners logged since `from`.
    std::vector<std::string> listener_lines(std::size_t from)
    {
        // `from` is a log size taken earlier, so the index `from` is that of the first line logged
        // afterwards.
        const auto lines = log_->lines();
        std::vector<std::string> out;
        for (std::size_t i = from; i < lines.size(); ++i)
            if (lines[i].find(" server at: ") != std::string::npos)
                out.push_back(lines[i]);
        return out;
    }

    qd::test::korad_peer_t peer_;
    std::shared_ptr<qd::test::memory_log_t> log_;
    std::unique_ptr<inventory_t> inventory_;
    std::uint32_t revision_ = 0;
    std::vector<std::string> paths_;
};

// Takes the native listener through present, absent and present on another path, all in one root
// object. The exact log lists also show that no other listener started or stopped along the way.
TEST_F(FrontEnds, NativeListenerFollowsActualSocket)
{
    const std::string first = path("native-1");
    const std::string second = path("native-2");
    qz::QuilDConfig config = own_config();

    config.set_actual_socket(first);
    ASSERT_EQ(apply(config), qz::EC_OK);
    EXPECT_TRUE(can_connect(first));

    config.clear_actual_socket();
    // Taken before the apply, so that the Starting line of the first configuration stays out of
    // the comparison.
    std::size_t mark = log_->lines().size();
    ASSERT_EQ(apply(config), qz::EC_OK);
    EXPECT_FALSE(exists(first));
    EXPECT_EQ(listener_lines(mark), std::vector<std::string>{"Notice: Stopping native server at: " + first});

    config.set_actual_socket(second);
    mark = log_->lines().size();
    ASSERT_EQ(apply(config), qz::EC_OK);
    EXPECT_TRUE(can_connect(second));
    EXPECT_EQ(listener_lines(mark), std::vector<std::string>{"Notice: Starting native server at: " + second});

    // Shutdown removes the socket file.
    inventory_.reset();
    EXPECT_FALSE(exists(second));
}

// With all four front ends listening, one path is changed. Comparing the complete list of lines
// proves two things: the milter, rspamd and native listeners were not restarted, and the old spamd
// listener stopped before the new one started.
TEST_F(FrontEnds, ChangingSpamdSocketLeavesTheOtherListenersAlone)
{
    const std::string milter = path("milter"), spamd_old = path("spamd-1"), spamd_new = path("spamd-2"),
                      rspamd = path("rspamd"), native = path("native");
    const standin::reserved_port_t milter_port;
    qz::QuilDConfig config = own_config();
    add_local(*config.mutable_milter_socket(), milter);
    add_ip(*config.mutable_milter_socket(), milter_port);
    add_local(*config.mutable_spamd_socket(), spamd_old);
    add_local(*config.mutable_rspamd_socket(), rspamd);
    config.set_actual_socket(native);
    ASSERT_EQ(apply(config), qz::EC_OK);

    config.mutable_spamd_socket()->mutable_socket(0)->set_local(spamd_new);
    const std::size_t mark = log_->lines().size();
    ASSERT_EQ(apply(config), qz::EC_OK);
    EXPECT_EQ(listener_lines(mark), (std::vector<std::string>{"Notice: Stopping spamd server at: " + spamd_old,
                                                              "Notice: Starting spamd server at: " + spamd_new}));
    EXPECT_FALSE(exists(spamd_old));
    // The connects show that the untouched listeners still work, which the absence of log lines
    // alone would not.
    for (const std::string& p : {milter, spamd_new, rspamd, native})
        EXPECT_TRUE(can_connect(p)) << p;
}

// The milter listener binds the port first, so the spamd one fails and the error names
// `spamd_socket`. Both Starting lines are expected, since that line is logged even for the
// listener whose bind then fails.
TEST_F(FrontEnds, OneTcpEndpointForTwoFrontEndsFailsTheApply)
{
    const standin::reserved_port_t port;
    qz::QuilDConfig config = own_config();
    add_ip(*config.mutable_milter_socket(), port);
    add_ip(*config.mutable_spamd_socket(), port);
    EXPECT_EQ(apply(config), qz::EC_BAD_CONFIG);
    const std::string where = "127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(count("Notice: Starting milter server at: " + where), 1u);
    EXPECT_EQ(count("Notice: Starting spamd server at: " + where), 1u);
    // The line names the field and the endpoint before the system's text.
    EXPECT_EQ(count("Error: spamd_socket " + where + ": bind: Address already in use"), 1u);
}

TEST_F(FrontEnds, ALocalPathInUseIsNamedWithItsField)
{
    const std::string taken = path("taken");
    qz::QuilDConfig config = own_config();
    add_local(*config.mutable_milter_socket(), taken);
    add_local(*config.mutable_rspamd_socket(), taken);
    EXPECT_EQ(apply(config), qz::EC_BAD_CONFIG);
    std::size_t named = 0;
    // `rfind` with position 0 can match only at the start of the line. The system's text after the
    // colon is left open.
    for (const std::string& line : log_->lines())
        named += line.rfind("Error: rspamd_socket " + taken + ": ", 0) == 0;
    EXPECT_EQ(named, 1u);
}

} // namespace
} // namespace qd
