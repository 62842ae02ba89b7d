// End to end: opendkim's miltertest, a real MTA-side implementation of the
// milter protocol, talks over TCP and over a local socket to the endpoint,
// served by a stream server whose clients answer with a scripted verdict.
// Skipped when miltertest is not installed.
#include "frontends/milter/ipc.h"
#include "net/server.h"
#include "net/test_log_capture.h"
#include "testing/miltertest_run.h"
#include "testing/own_address.h"

#include <boost/asio/post.hpp>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <unistd.h>

namespace qd::milter {
namespace {

namespace fs = boost::filesystem;
using tcp = boost::asio::ip::tcp;
using local = boost::asio::local::stream_protocol;

// The verdict comes from the Subject: accept (with changes), reject,
// tempfail or discard. Each answer is sent from a posted handler, as the
// rules engine's completion would be, after one progress reply.
class scripted_session_t final : public ipc_t::delegate_t, public std::enable_shared_from_this<scripted_session_t> {
public:
    scripted_session_t(boost::asio::io_context& io, std::shared_ptr<ipc_t> ipc,
                       std::function<void(std::shared_ptr<scripted_session_t>)> on_stopped)
        : io_(io), ipc_(std::move(ipc)), on_stopped_(std::move(on_stopped))
    {
    }
    // Kept apart from the constructor because weak_from_this works only once a shared_ptr owns the
    // session. The session owns the ipc and hands it just a weak pointer, so this call adds no
    // ownership cycle.
    void start() { ipc_->start(weak_from_this()); }

    // Never cleared by the resets, so a test can check after the disconnect what the whole
    // connection announced.
    std::vector<std::string> peers;
    std::vector<std::string> helos;

    void connect(const qz::AnySocket& peer) override
    {
        // This is the peer as the MTA announces it, not the transport socket. The script opens its
        // session as "unspec", so the tests expect "local:" with an empty path over TCP too.
        peers.push_back(peer.has_ip() ? peer.ip().address() : "local:" + peer.local());
        ipc_->send_continue();
    }
    void helo(std::string_view name) override
    {
        helos.emplace_back(name);
        ipc_->send_continue();
    }
    void mail(std::string_view) override { ipc_->send_continue(); }
    void rcpt(std::string_view) override { ipc_->send_continue(); }
    void header(std::string_view name, std::string_view value) override
    {
        // The name is matched with exact case, and a later Subject overwrites an earlier one.
        if (name == "Subject")
            subject_ = value;
        ipc_->send_continue();
    }
    void eoh() override { ipc_->send_continue(); }
    void body(std::string_view) override { ipc_->send_continue(); }
    void eob(std::string_view) override
    {
        // Each handler holds its own reference, so the session outlives a disconnect that comes
        // before the verdict. Posting twice puts the progress reply and the verdict in separate
        // turns of the loop, in that order. `subject_` is read when the verdict runs, not here.
        auto self = shared_from_this();
        boost::asio::post(io_, [self] {
            self->ipc_->send_progress();
            boost::asio::post(self->io_, [self] { self->verdict(); });
        });
    }
    // The script sends four messages over one connection; clearing the subject keeps one message's
    // verdict from leaking into the next.
    void reset() override { subject_.clear(); }
    void reset_envelope() override { subject_.clear(); }
    void reset_connection() override { subject_.clear(); }
    void quit() override { stopped(); }
    void stop(const boost::system::error_code&) override { stopped(); }
    // Closed for a new connection at the cap.
    void give_way()
    {
        // Reports the end itself rather than counting on a callback from the ipc. If one comes as
        // well, the second call to `stopped` does nothing.
        ipc_->stop_down();
        stopped();
    }

private:
    void verdict()
    {
        // In the milter protocol, changes are sent at the end of the message and before the final
        // reply, so accept comes last. Index 1 addresses the first field of that name.
        if (subject_ == "accept") {
            ipc_->send_add_header("X-Scanned", "yes");
            ipc_->send_change_header(1, "Subject", "[ok] accept");
            ipc_->send_delete_header(1, "X-Old");
            ipc_->send_replace_body("replaced\r\n");
            ipc_->send_accept();
        } else if (subject_ == "reject") {
            // The text tests escaping: the script looks for "100%% malicious  mail", with the
            // percent sign doubled and CR and LF each turned into a space.
            ipc_->send_reply_code(541, "5.7.0", "100% malicious\r\nmail");
        } else if (subject_ == "tempfail") {
            ipc_->send_reply_code(451, "4.7.0", "Try later");
        } else {
            // Any other subject ends here, an empty one included.
            ipc_->send_discard();
        }
    }
    void stopped()
    {
        // Emptying the member before the call makes the report happen once, however many of
        // `quit`, `stop` and `give_way` arrive. The shared pointer passed along keeps the session
        // alive while the server drops its own.
        if (auto callback = std::exchange(on_stopped_, nullptr))
            callback(shared_from_this());
    }

    boost::asio::io_context& io_;
    std::shared_ptr<ipc_t> ipc_;
    std::function<void(std::shared_ptr<scripted_session_t>)> on_stopped_;
    std::string subject_;
};

class scripted_server_t final : public net::stream::server_t {
public:
    explicit scripted_server_t(boost::asio::io_context& io) : server_t(io, "milter") {}
    ~scripted_server_t() override = default;

    // Owns the running sessions. A session that stops moves to `finished`, where the tests can
    // still read its `peers` and `helos`.
    std::set<std::shared_ptr<scripted_session_t>> live;
    std::vector<std::shared_ptr<scripted_session_t>> finished;

    void accept_client(const std::shared_ptr<tcp_socket_t>& socket) override
    {
        run(std::make_shared<net::stream::tcp_connection_t>(socket));
    }
    void accept_client(const std::shared_ptr<local_socket_t>& socket) override
    {
        run(std::make_shared<net::stream::local_connection_t>(socket));
    }

private:
    template <typename Connection>
    void run(std::shared_ptr<Connection> connection)
    {
        auto ipc = std::make_shared<ipc_t>(connection);
        // `s` is taken by value, so the session survives its removal from `live` and can then be
        // stored in `finished`.
        auto session = std::make_shared<scripted_session_t>(io_service(), ipc, [this](auto s) {
            live.erase(s);
            finished.push_back(s);
        });
        // Must come before `start`: a session that stopped during its start would find nothing to
        // erase, and a later insert would leave it in `live` for good.
        live.insert(session);
        // Weak, so that the callback in the idle order does not keep the session alive by itself.
        std::weak_ptr<scripted_session_t> weak = session;
        connection->join_idle_order(idle_order(), [weak] {
            if (auto s = weak.lock())
                s->give_way();
        });
        session->start();
    }
};

// `message` returns with the end-of-message reply still unread, so each caller checks its own
// verdict. No abort follows "tempfail", which also covers a new message started straight after a
// verdict.
const char* const script = R"lua(
local conn = open_session("unspec")

local function message(subject)
  check(mt.mailfrom(conn, "<a@client.test>", "SIZE=100"), "mailfrom")
  expect(mt.getreply(conn), SMFIR_CONTINUE, "mailfrom")
  check(mt.rcptto(conn, "<b@example.test>"), "rcptto")
  expect(mt.getreply(conn), SMFIR_CONTINUE, "rcptto")
  check(mt.data(conn), "data")
  expect(mt.getreply(conn), SMFIR_CONTINUE, "data")
  check(mt.header(conn, "Subject", subject), "header")
  check(mt.header(conn, "X-Old", "1"), "header")
  expect(mt.getreply(conn), SMFIR_CONTINUE, "header")
  check(mt.eoh(conn), "eoh")
  expect(mt.getreply(conn), SMFIR_CONTINUE, "eoh")
  check(mt.bodystring(conn, "hello\r\n"), "body")
  expect(mt.getreply(conn), SMFIR_CONTINUE, "body")
  check(mt.eom(conn), "eom")
end

message("accept")
expect(mt.getreply(conn), SMFIR_ACCEPT, "accept")
if not mt.eom_check(conn, MT_HDRADD, "X-Scanned", "yes") then error("no X-Scanned") end
if not mt.eom_check(conn, MT_HDRCHANGE, "Subject", "[ok] accept") then error("no Subject change") end
if not mt.eom_check(conn, MT_HDRDELETE, "X-Old") then error("no X-Old deletion") end
if not mt.eom_check(conn, MT_BODYCHANGE, "replaced\r\n") then error("no body change") end
check(mt.abort(conn), "abort")

message("reject")
expect(mt.getreply(conn), SMFIR_REPLYCODE, "reject")
if not mt.eom_check(conn, MT_SMTPREPLY, "541", "5.7.0", "100%% malicious  mail") then error("reject text") end
check(mt.abort(conn), "abort")

message("tempfail")
expect(mt.getreply(conn), SMFIR_REPLYCODE, "tempfail")
if not mt.eom_check(conn, MT_SMTPREPLY, "451", "4.7.0", "Try later") then error("tempfail text") end

message("discard")
expect(mt.getreply(conn), SMFIR_DISCARD, "discard")

check(mt.disconnect(conn), "disconnect")
mt.echo("script done")
)lua";

// Runs miltertest against `milter_socket` while serving the loop.
standin::child_result_t run_miltertest(boost::asio::io_context& io, const fs::path& dir,
                                       const std::string& milter_socket)
{
    // An io_context that ran out of work stays stopped, and without the restart later slices would
    // return at once. Slices of 5 ms give control back quickly to the wait for the child.
    const auto serve = [&io] {
        io.restart();
        io.run_for(std::chrono::milliseconds(5));
    };
    // The server runs on this same thread, so it must be served while the child is awaited;
    // otherwise miltertest would get no replies until the 30 s timeout.
    return standin::run_miltertest(dir.string(), script, {"sock=" + milter_socket},
                                   standin::child_options_t().with_timeout(std::chrono::seconds(30)).with_idle(serve));
}

// A scripted server on a loopback port of its own; skipped without
// miltertest.
class MilterEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::access(standin::miltertest_path, X_OK) != 0)
            GTEST_SKIP() << "miltertest is not installed";
        cf_log_t::level_ = cf_log_t::Notice;
    }
    void TearDown() override { server.stop(); }

    // Serves the loop until `done` or `limit`.
    void serve_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(2))
    {
        // Reaching the limit is not reported, so callers check the condition again afterwards.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            io.restart();
            io.run_for(std::chrono::milliseconds(5));
        }
    }
    std::string tcp_address() const { return "inet:" + std::to_string(port) + "@127.0.0.1"; }

    net::testing::log_capture_t log;
    standin::temp_dir_t dir{"qd-miltertest-"};
    boost::asio::io_context io;
    // Declared after `io`, which it uses, so it is also destroyed first. Likewise `port` must
    // precede `at`, which is built from it.
    scripted_server_t server{io};
    const standin::reserved_port_t port;
    const tcp::endpoint at{boost::asio::ip::address_v4::loopback(), port};
};

TEST_F(MilterEndToEnd, MiltertestOverTcpAndLocalSocket)
{
    const std::string path = (dir.path / "milter.sock").string();
    server.configure({at}, {}, {local::endpoint(path)});

    for (const std::string& address : {tcp_address(), "unix:" + path}) {
        const standin::child_result_t r = run_miltertest(io, dir.path, address);
        EXPECT_EQ(r.status, 0) << address << "\n" << r.out;
        // The script echoes this as its last step, which shows that it ran to the end.
        EXPECT_NE(r.out.find("script done"), std::string::npos) << address << "\n" << r.out;
    }
    // Let the endpoints see the disconnects.
    serve_until([&] { return server.live.empty(); });
    EXPECT_TRUE(server.live.empty());
    // One session for each address. Fatal, so that the loop below cannot pass on an empty list.
    ASSERT_EQ(server.finished.size(), 2u);
    for (const auto& session : server.finished) {
        EXPECT_EQ(session->peers, std::vector<std::string>{"local:"});
        EXPECT_EQ(session->helos, std::vector<std::string>{"client.test"});
    }
    // The message is evaluated only on failure, so `front` is not called on an empty list.
    EXPECT_TRUE(log.texts(cf_log_t::Error).empty()) << log.texts(cf_log_t::Error).front();
}

// An MTA's new connection at the cap of silent ones is served in full: the
// one idle longest gives way, the other stays.
TEST_F(MilterEndToEnd, MiltertestIsServedAtTheCapOfIdleConnections)
{
    server.set_limits({2, std::chrono::seconds(60), std::chrono::milliseconds(100)});
    server.configure({at}, {}, {});
    tcp::socket oldest(io);
    oldest.connect(at);
    // Waits until the first connection is accepted before opening the second, which fixes which of
    // them has been idle longest.
    serve_until([&] { return server.live.size() == 1; });
    tcp::socket younger(io);
    younger.connect(at);
    // The condition is never true, so this serves the loop for the full 200 ms.
    serve_until([] { return false; }, std::chrono::milliseconds(200));
    ASSERT_EQ(server.live.size(), 2u);

    const standin::child_result_t r = run_miltertest(io, dir.path, tcp_address());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("script done"), std::string::npos) << r.out;
    char byte;
    boost::system::error_code error;
    // Non-blocking, so that a connection left open gives an error instead of hanging the test. End
    // of file means the server closed this one; would_block on `younger` means it is still open
    // with nothing to read.
    oldest.non_blocking(true);
    oldest.read_some(boost::asio::buffer(&byte, 1), error);
    EXPECT_EQ(error, boost::asio::error::eof);
    younger.non_blocking(true);
    younger.read_some(boost::asio::buffer(&byte, 1), error);
    EXPECT_EQ(error, boost::asio::error::would_block);
    // The expected text stops before the client's port, which differs from run to run. A count of
    // one shows that a single connection was closed to make room.
    EXPECT_EQ(log.count(cf_log_t::Warning,
                        "milter server: connection limit of 2 reached, closing the connection idle longest (0 s) "
                        "for a new one: 127.0.0.1:"),
              1u);
}

} // namespace
} // namespace qd::milter
