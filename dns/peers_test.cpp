// The client against real DNS software on loopback: dig's query bytes, and
// rbldnsd and unbound answering through our resolver. Each test skips when
// its program is not installed or port 53 of its loopback address cannot be
// bound.
#include "dns/resolver.h"

#include "dns/fake_server.h"
#include "dns/test_support.h"
#include "testing/own_address.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qz::dns::client {
namespace {

using namespace qz::dns::testing;

// Loopback addresses of the test process's own, one for each server.
const std::string rbldnsd_address = qd::standin::own_loopback_address(0);
// The rbldnsd behind unbound's stub zone. It has its own address because every server here needs
// port 53 for itself.
const std::string stub_rbldnsd_address = qd::standin::own_loopback_address(1);
const std::string unbound_address = qd::standin::own_loopback_address(2);
const std::string idle_unbound_address = qd::standin::own_loopback_address(3);

// Tells only that the file may be executed; whether the daemon comes up is found out by answers().
bool installed(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// A scratch directory for configuration, zone data and logs, removed with everything in it by the
// destructor.
class temp_dir_t {
public:
    temp_dir_t()
    {
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // string literal.
        char tmpl[] = "/tmp/qd-dns-peers-XXXXXX";
        // mkdtemp creates the directory with mode 0700. It is opened up afterwards because rbldnsd
        // switches to the user rbldns and must still read its zone file.
        path_ = ::mkdtemp(tmpl);
        ::chmod(path_.c_str(), 0755);
    }
    ~temp_dir_t() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    std::string write(const std::string& name, const std::string& text) const
    {
        // The temporary stream is closed at the end of this statement, so the text is on file
        // before the mode is changed and a daemon is given the path.
        std::ofstream(file(name)) << text;
        ::chmod(file(name).c_str(), 0644);
        return file(name);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A daemon started in the foreground; stopped by its pid.
class process_t {
public:
    process_t(const std::vector<std::string>& argv, const std::string& log)
    {
        // The child sends its output to the log and becomes the program; the parent only keeps the
        // pid. The daemons must therefore stay in the foreground, or this pid would not be theirs.
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
            // execv wants non-const pointers and a null at the end. They point into `argv`, which
            // lives on in the child's copy of the memory.
            std::vector<char*> args;
            for (const auto& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            // execv returns only when it fails. The child then leaves by _exit, so that it does
            // not run the exit handlers or flush the buffers copied from the test process.
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
    }
    ~process_t()
    {
        // A failed fork leaves -1, and kill(-1) would signal every process this user may signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            // Waiting for the end leaves no zombie, and the daemon's port is free again once the
            // destructor returns.
            int status;
            ::waitpid(pid_, &status, 0);
        }
    }
    bool running() const
    {
        // With WNOHANG, 0 means the child is still running. A child that has ended gives its pid
        // once and -1 afterwards, both of which read as not running.
        int status;
        return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
    }

private:
    pid_t pid_ = -1;
};

// Sends a query until something answers it, for up to about 5 seconds.
bool answers(const std::string& address, const process_t& process)
{
    boost::asio::io_service io;
    boost::asio::ip::udp::socket socket(io, boost::asio::ip::udp::v4());
    // The name is in none of the configured zones. A refusal or a "no such name" is as good as an
    // address here, since it shows that the server is up.
    auto q = query_t::make("probe.invalid.", rtype_t::A, rclass_t::IN, 0);
    const auto& bytes = q->udp_request();
    // 50 rounds of at most 100 ms each; a daemon that has already exited ends the wait early.
    for (int i = 0; i < 50 && process.running(); ++i) {
        boost::system::error_code ec;
        // A send error is ignored, because the server may not be listening yet and the next round
        // sends again.
        socket.send_to(boost::asio::buffer(bytes), {boost::asio::ip::make_address(address), 53}, 0, ec);
        pollfd p{socket.native_handle(), POLLIN, 0};
        if (::poll(&p, 1, 100) == 1)
            return true;
    }
    return false;
}

// Resolves names through a lazily made manager and starts the daemons. The tests hold the daemons
// in local variables, so these stop before the fixture removes `dir` with their files.
class DnsPeers : public ::testing::Test {
protected:
    std::shared_ptr<outcome_t> resolve(const std::string& server, const std::string& name, rtype_t type)
    {
        // Made at the first resolve(), so a test can change `options` before that, or reset the
        // manager to have later changes used.
        if (!manager)
            manager = query_manager_t::make(io, options);
        // Shared with the completion handler, which may still run after run_until() has given up.
        auto result = std::make_shared<outcome_t>();
        async_resolve(manager, ns_set_t::make(server, 53), query_t::make(name, type, rclass_t::IN, FLAG_RD),
                      record_into(result));
        EXPECT_TRUE(run_until(io, [result] { return result->done; })) << name;
        return result;
    }

    std::unique_ptr<process_t> start_rbldnsd(const std::string& address)
    {
        dir.write("bl.txt", ":127.0.0.2:Listed $\n127.0.0.2\n192.0.2.0/24\n203.0.113.7 :127.0.0.4:Spam source $\n");
        // -n keeps rbldnsd in the foreground, as process_t needs. The zone file is named relative
        // to the -w directory.
        auto p = std::make_unique<process_t>(std::vector<std::string>{"/usr/sbin/rbldnsd", "-n", "-a", "-u", "rbldns",
                                                                      "-b", address + "/53", "-w", dir.path(),
                                                                      "bl.test:ip4set:bl.txt"},
                                             dir.file("rbldnsd.log"));
        // Another program on the same address could have answered while ours failed to bind and
        // exited, so the process is checked again after the answer. Null makes the test skip.
        if (!answers(address, *p) || !p->running())
            return nullptr;
        return p;
    }

    std::unique_ptr<process_t> start_unbound(const std::string& address = unbound_address,
                                             const std::string& extra = "")
    {
        // `extra` lands inside the server clause. Empty username and chroot leave unbound able to
        // use the temporary directory, and do-not-query-localhost must be off for it to reach the
        // stub server on loopback. The static root zone answers unknown names locally, so no query
        // leaves the machine; bl.test is transparent and goes on to the stub zone.
        std::string conf = "server:\n  interface: " + address + "\n" + extra +
                           "  port: 53\n  do-daemonize: no\n  username: \"\"\n  chroot: \"\"\n  directory: \"" +
                           dir.path() + "\"\n  pidfile: \"" + dir.file("unbound.pid") +
                           "\"\n  use-syslog: no\n  logfile: \"\"\n  access-control: 127.0.0.0/8 allow\n"
                           "  do-not-query-localhost: no\n  module-config: \"iterator\"\n  do-ip6: no\n"
                           "  local-zone: \".\" static\n  local-zone: \"bl.test.\" transparent\n"
                           "  local-data: \"alias.example. 300 IN CNAME target.example.\"\n"
                           "  local-data: \"target.example. 300 IN A 127.0.0.8\"\n";
        for (int i = 0; i < 20; ++i) {
            char id[3];
            // The number makes each record different, since equal records in one set would be
            // merged. Two digits and the final zero fill `id` exactly; with 200 letters and the
            // length byte, each string takes 203 bytes.
            std::snprintf(id, sizeof id, "%02d", i);
            conf += "  local-data: 'big.example. 300 IN TXT \"" + std::string(id) + std::string(200, 'x') + "\"'\n";
        }
        // Starts a new clause, so every server option must have been added before this point.
        conf += "stub-zone:\n  name: \"bl.test.\"\n  stub-addr: " + stub_rbldnsd_address +
                "@53\nremote-control:\n  control-enable: no\n";
        const std::string path = dir.write("unbound.conf", conf);
        auto p = std::make_unique<process_t>(std::vector<std::string>{"/usr/sbin/unbound", "-d", "-c", path},
                                             dir.file("unbound.log"));
        if (!answers(address, *p) || !p->running())
            return nullptr;
        return p;
    }

    // Other record types are passed over, so a CNAME in front of the address does not show up in
    // the result.
    static std::vector<std::string> addresses(const query_t& q)
    {
        std::vector<std::string> out;
        for (const auto& r : q.response.answers)
            if (auto* a = dynamic_cast<const a_rrdata_t*>(r.data.get()))
                out.push_back(a->address.to_string());
        return out;
    }

    // Members are destroyed in reverse order: the manager goes before the io_service that its
    // sockets run on.
    temp_dir_t dir;
    boost::asio::io_service io;
    options_t options;
    std::shared_ptr<query_manager_t> manager;
};

TEST_F(DnsPeers, DigSendsOurQueryBytes)
{
    if (!installed("/usr/bin/dig"))
        GTEST_SKIP() << "dig (bind9-dnsutils) is not installed";
    fake_server_t server(io, "127.0.0.1");
    // Any reply will do; it lets dig finish instead of waiting for its time-out.
    server.script = [](const auto& r) { r.answer(reply_to(r.message, ERR_NOT_EXIST)); };
    // dig adds an OPT record and the AD flag by default. Both are turned off to match a query that
    // has only RD set, and one try means one datagram.
    const std::string command = "/usr/bin/dig +noedns +noadflag +tries=1 +time=2 -p " +
                                std::to_string(server.endpoint().port()) +
                                " @127.0.0.1 2.0.0.127.bl.test A >/dev/null 2>&1";
    // std::system blocks until dig ends, while the fake server can only answer when this thread
    // runs `io`.
    std::thread dig([&] { std::system(command.c_str()); });
    const bool got = run_until(io, [&] { return !server.requests.empty(); });
    // Gives the reply time to go out, because nothing runs `io` during the join.
    run_for(io, std::chrono::milliseconds(20));
    // Must come before the assertions: a failed ASSERT returns, and destroying a thread not yet
    // joined ends the program.
    dig.join();
    ASSERT_TRUE(got);
    auto ours = query_t::make("2.0.0.127.bl.test", rtype_t::A, rclass_t::IN, FLAG_RD);
    auto theirs = server.requests[0].bytes;
    auto mine = ours->udp_request();
    ASSERT_EQ(theirs.size(), mine.size());
    // The first two bytes are the query id, which each side picks for itself.
    EXPECT_EQ(std::vector<uint8_t>(theirs.begin() + 2, theirs.end()),
              std::vector<uint8_t>(mine.begin() + 2, mine.end()));
}

TEST_F(DnsPeers, Rbldnsd)
{
    if (!installed("/usr/sbin/rbldnsd"))
        GTEST_SKIP() << "rbldnsd is not installed";
    auto rbldnsd = start_rbldnsd(rbldnsd_address);
    if (!rbldnsd)
        GTEST_SKIP() << "rbldnsd did not start on " << rbldnsd_address << ":53";
    struct case_t {
        const char* name;
        boost::system::error_code ec;
        std::vector<std::string> addresses;
    };
    const case_t cases[] = {
        {"2.0.0.127.bl.test", {}, {"127.0.0.2"}},           {"7.113.0.203.bl.test", {}, {"127.0.0.4"}},
        {"9.2.0.192.bl.test", {}, {"127.0.0.2"}},           {"3.0.0.127.bl.test", make_error_code(ERR_NOT_EXIST), {}},
        {"x.other.test", make_error_code(ERR_REFUSED), {}},
    };
    for (const auto& c : cases) {
        auto r = resolve(rbldnsd_address, c.name, rtype_t::A);
        EXPECT_EQ(r->ec, c.ec) << c.name << ": " << r->ec.message();
        EXPECT_EQ(addresses(*r->query), c.addresses) << c.name;
    }
}

TEST_F(DnsPeers, UnboundTruncationCnameAndStub)
{
    if (!installed("/usr/sbin/unbound"))
        GTEST_SKIP() << "unbound is not installed";
    if (!installed("/usr/sbin/rbldnsd"))
        GTEST_SKIP() << "rbldnsd is not installed";
    // Started before unbound, which forwards bl.test to it.
    auto rbldnsd = start_rbldnsd(stub_rbldnsd_address);
    if (!rbldnsd)
        GTEST_SKIP() << "rbldnsd did not start on " << stub_rbldnsd_address << ":53";
    auto unbound = start_unbound();
    if (!unbound)
        GTEST_SKIP() << "unbound did not start on " << unbound_address << ":53";

    // 20 TXT records of 203 bytes do not fit a UDP answer: TC, then TCP.
    auto big = resolve(unbound_address, "big.example", rtype_t::TXT);
    EXPECT_FALSE(big->ec) << big->ec.message();
    EXPECT_EQ(big->query->response.answers.size(), 20u);
    // The UDP reply had TC set; a clear flag shows that the stored response is the one from TCP.
    EXPECT_EQ(big->query->response.flags & FLAG_TC, 0);

    // unbound answers the local CNAME alone: one CNAME is not followed.
    auto alias = resolve(unbound_address, "alias.example", rtype_t::A);
    EXPECT_EQ(alias->ec, boost::asio::error::no_recovery);
    options.max_cnames = 2;
    // The next resolve() then builds a manager with the raised CNAME limit.
    manager.reset();
    alias = resolve(unbound_address, "alias.example", rtype_t::A);
    EXPECT_FALSE(alias->ec) << alias->ec.message();
    EXPECT_EQ(addresses(*alias->query), std::vector<std::string>{"127.0.0.8"});

    // Through unbound's stub zone to rbldnsd.
    auto listed = resolve(unbound_address, "2.0.0.127.bl.test", rtype_t::A);
    EXPECT_FALSE(listed->ec) << listed->ec.message();
    EXPECT_EQ(addresses(*listed->query), std::vector<std::string>{"127.0.0.2"});
    auto unlisted = resolve(unbound_address, "3.0.0.127.bl.test", rtype_t::A);
    EXPECT_EQ(unlisted->ec, make_error_code(ERR_NOT_EXIST));
    // Not in bl.test, so unbound's static root zone answers this itself.
    auto outside = resolve(unbound_address, "nothing.example", rtype_t::A);
    EXPECT_EQ(outside->ec, make_error_code(ERR_NOT_EXIST));
}

// unbound closes idle TCP connections (30 s by default, 200 ms here); the
// next truncated answer must not be asked on the dead connection.
TEST_F(DnsPeers, UnboundClosingIdleTcpConnection)
{
    if (!installed("/usr/sbin/unbound"))
        GTEST_SKIP() << "unbound is not installed";
    auto unbound = start_unbound(idle_unbound_address, "  tcp-idle-timeout: 200\n");
    if (!unbound)
        GTEST_SKIP() << "unbound did not start on " << idle_unbound_address << ":53";
    // The second round starts with the connection that died in the first one and must still get
    // all 20 records.
    for (int round = 0; round < 2; ++round) {
        auto big = resolve(idle_unbound_address, "big.example", rtype_t::TXT);
        EXPECT_FALSE(big->ec) << "round " << round << ": " << big->ec.message();
        EXPECT_EQ(big->query->response.answers.size(), 20u);
        const boost::asio::ip::tcp::endpoint server(boost::asio::ip::make_address(idle_unbound_address), 53);
        // Shows that the answer came over TCP, and guards the dereference below.
        ASSERT_TRUE(manager->tcp_connection(server));
        // Past unbound's idle time-out: it closes, and the client notices.
        run_for(io, std::chrono::milliseconds(600));
        // The closed connection is still in the manager's cache, so the next round is handed this
        // same object.
        EXPECT_FALSE(manager->tcp_connection(server)->is_open()) << "round " << round;
    }
}

} // namespace
} // namespace qz::dns::client
