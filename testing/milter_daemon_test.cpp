// The milter front end end to end: opendkim's miltertest, a real MTA-side
// implementation of the protocol, drives the real daemon under the
// supervisor stand-in over TCP and over a local socket, and the verdicts
// come from the configuration's milter rule set. Skipped when miltertest is
// not installed.
#include "testing/default_milter_daemon.h"
#include "testing/ostrel_under_test.h"
#include "testing/front_end_test.h"
#include "testing/kuv_category_dir.h"
#include "testing/melvid_standin.h"
#include "testing/miltertest_run.h"
#include "testing/rbldnsd_peer.h"
#include "testing/test_rules.h"
#include "testing/ulm_standin_process.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace qd::standin {
namespace {

using namespace test_rules;

// Subject markers select the verdict; a folded X-Folded field is matched
// across its line break; [tag] adds a field and rewrites the Subject.
const std::string rules_text =
    rules({on_subject("reject", reject("Rejected by the test")), on_subject("tempfail", tempfail("Try again later")),
           on_subject("discard", discard), folded, tag_adds_field, tag_changes_subject, pass});

// One connection, HELO once, then one message per verdict. `sep` says how
// messages follow each other: "abort" (ABORT after each, as Postfix does)
// or "mail" (the next MAIL right after the verdict).
const char* const script = R"lua(
local function yes(value, what)
  if not value then error(what) end
end

local conn = open_session("unspec")

local count = 0
local function message(fields, verdict, what)
  if count > 0 and sep == "abort" then check(mt.abort(conn), "abort") end
  count = count + 1
  send_message(conn, fields, "hello\r\n", verdict, what, true)
end

message({{"From", "a@client.test"}, {"Subject", "[tag] hello"}}, SMFIR_ACCEPT, "tag")
yes(mt.eom_check(conn, MT_HDRADD, "X-QuilD", "tagged"), "tag: no X-QuilD added")
yes(mt.eom_check(conn, MT_HDRCHANGE, "Subject", "[seen] [tag] hello"), "tag: Subject not changed")
yes(not mt.eom_check(conn, MT_BODYCHANGE), "tag: body changed")

message({{"Subject", "[reject] hello"}}, SMFIR_REPLYCODE, "reject")
yes(mt.eom_check(conn, MT_SMTPREPLY, "541", "5.7.0", "Rejected by the test"), "reject: reply")
yes(not mt.eom_check(conn, MT_HDRADD), "reject: a field added")

message({{"Subject", "[tempfail] hello"}}, SMFIR_REPLYCODE, "tempfail")
yes(mt.eom_check(conn, MT_SMTPREPLY, "451", "4.7.0", "Try again later"), "tempfail: reply")

message({{"Subject", "[discard] hello"}}, SMFIR_DISCARD, "discard")

message({{"Subject", "folded"}, {"X-Folded", "first line\r\n\tsecond line"}}, SMFIR_REPLYCODE, "folded CR LF")
yes(mt.eom_check(conn, MT_SMTPREPLY, "541", "5.7.0", "Folded field matched"), "folded CR LF: reply")

-- Postfix hands folded values over with bare LF.
message({{"Subject", "folded"}, {"X-Folded", "first line\n second line"}}, SMFIR_REPLYCODE, "folded LF")
yes(mt.eom_check(conn, MT_SMTPREPLY, "541", "5.7.0", "Folded field matched"), "folded LF: reply")

message({{"Subject", "plain"}, {"X-Folded", "first line"}}, SMFIR_ACCEPT, "plain")
yes(not mt.eom_check(conn, MT_HDRADD), "plain: a field added")
yes(not mt.eom_check(conn, MT_HDRCHANGE), "plain: a field changed")

check(mt.disconnect(conn), "disconnect")
mt.echo("script done after " .. count .. " messages")
)lua";

// The embedded default rule set: X-Spam-Flag tags, [spam] is rejected,
// client addresses and URL hosts are asked of the block lists, and what
// could not be checked is tempfailed.
const char* const default_rules_script = R"lua(
local conn = mt.connect(sock, 40, 0.05)
if conn == nil then error("connect") end
if mt.negotiate(conn, nil, nil, nil) ~= nil then error("negotiate") end
if mt.conninfo(conn, "client.test", "127.0.0.1") ~= nil then error("conninfo") end
mt.getreply(conn)
local function message(subject, flag, score, body)
  mt.mailfrom(conn, "<a@client.test>")
  mt.rcptto(conn, "<b@example.test>")
  mt.header(conn, "Subject", subject)
  if flag then mt.header(conn, "X-Spam-Flag", flag) end
  if score then mt.header(conn, "X-Test-Score", score) end
  mt.eoh(conn)
  mt.bodystring(conn, body or "hello\r\n")
  mt.eom(conn)
  return mt.getreply(conn)
end
if message("demo", "YES") ~= SMFIR_ACCEPT then error("flagged: not accepted") end
if mt.getheader(conn, "X-QuilD", 0) ~= "spam" then error("flagged: no X-QuilD") end
mt.abort(conn)
if message("[spam] demo", nil) ~= SMFIR_REPLYCODE then error("spam: no reply code") end
if not mt.eom_check(conn, MT_SMTPREPLY, "541", "5.7.0", "Spam") then error("spam: reply") end
mt.abort(conn)
if message("demo", "NO") ~= SMFIR_ACCEPT then error("plain: not accepted") end
if mt.eom_check(conn, MT_HDRADD) then error("plain: a field added") end
mt.abort(conn)
if message("demo", nil, "100") ~= SMFIR_ACCEPT then error("scored: not accepted") end
if mt.getheader(conn, "X-QuilD", 0) ~= "spam score" then error("scored: no X-QuilD") end
mt.abort(conn)
if message("demo", nil, "1000") ~= SMFIR_REPLYCODE then error("high score: no reply code") end
if not mt.eom_check(conn, MT_SMTPREPLY, "541", "5.7.0", "Spam score") then error("high score: reply") end
local eicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*\r\n"
mt.abort(conn)
if message("demo", nil, nil, eicar) ~= SMFIR_REPLYCODE then error("eicar: no reply code") end
if not mt.eom_check(conn, MT_SMTPREPLY, "541", "5.7.0", "Threat found") then error("eicar: reply") end
mt.abort(conn)
-- URLs as a reader's browser reaches them, however they are written.
local urls = {
  "http://\xc3\xa4.listed.test/", "http://b\xc3\xbc" .. "cher.test/", "http://x_y.listed.test/",
  "http://listed%2etest/", "http://listed.test../x",
}
for _, url in ipairs(urls) do
  if message("demo", nil, nil, "see " .. url .. " now\r\n") ~= SMFIR_REPLYCODE then error(url .. ": no reply code") end
  if not mt.eom_check(conn, MT_SMTPREPLY, "541", "5.7.0", "URL listed") then error(url .. ": reply") end
  mt.abort(conn)
end
if message("demo", nil, nil, "see http://ADULT%2eexample./x\r\n") ~= SMFIR_REPLYCODE then error("adult: no reply code") end
if not mt.eom_check(conn, MT_SMTPREPLY, "541", "5.7.0", "Adult content URL") then error("adult: reply") end
mt.abort(conn)
for _, link in ipairs({"&#104;ttp&#58;&#47;&#47;listed.test/", "http://list\r\ned.test/"}) do
  mt.mailfrom(conn, "<a@client.test>")
  mt.rcptto(conn, "<b@example.test>")
  mt.header(conn, "Subject", "html")
  mt.header(conn, "Content-Type", "text/html")
  mt.eoh(conn)
  mt.bodystring(conn, "<a href=\"" .. link .. "\">x</a>\r\n")
  mt.eom(conn)
  if mt.getreply(conn) ~= SMFIR_REPLYCODE then error(link .. ": no reply code") end
  if not mt.eom_check(conn, MT_SMTPREPLY, "541", "5.7.0", "URL listed") then error(link .. ": reply") end
  mt.abort(conn)
end
-- Nested past milter_mail_max_level: it could not be checked, and the
-- default configuration tempfails it rather than passing it.
mt.mailfrom(conn, "<a@client.test>")
mt.rcptto(conn, "<b@example.test>")
mt.header(conn, "Subject", "deep")
mt.header(conn, "MIME-Version", "1.0")
mt.header(conn, "Content-Type", "multipart/mixed; boundary=\"n0x\"")
mt.eoh(conn)
local deep = ""
for i = 1, 12 do
  deep = deep .. "--n" .. (i - 1) .. "x\r\nContent-Type: multipart/mixed; boundary=\"n" .. i .. "x\"\r\n\r\n"
end
mt.bodystring(conn, deep .. "--n12x\r\nContent-Type: text/plain\r\n\r\ninnermost\r\n")
mt.eom(conn)
if mt.getreply(conn) ~= SMFIR_REPLYCODE then error("deep: no reply code") end
if not mt.eom_check(conn, MT_SMTPREPLY, "451", "4.7.0", "mime: Scan limit reached") then
  error("deep: not tempfailed")
end
-- (the daemon ends a connection whose message failed)
-- Clients of the other family: an IPv6 client is in no IPv4 block list,
-- so the later rules decide; a mapped IPv4 client is that IPv4 client.
local function reconnect(address)
  mt.disconnect(conn)
  conn = mt.connect(sock, 40, 0.05)
  if conn == nil then error("connect " .. address) end
  if mt.negotiate(conn, nil, nil, nil) ~= nil then error("negotiate " .. address) end
  if mt.conninfo(conn, "client.test", address) ~= nil then error("conninfo " .. address) end
  mt.getreply(conn)
end
reconnect("2001:db8::1")
if message("demo", nil, "1000") ~= SMFIR_REPLYCODE then error("ipv6: no reply code") end
if not mt.eom_check(conn, MT_SMTPREPLY, "541", "5.7.0", "Spam score") then error("ipv6: reply") end
reconnect("::ffff:127.0.0.2")
if message("demo") ~= SMFIR_REPLYCODE then error("mapped: no reply code") end
if not mt.eom_check(conn, MT_SMTPREPLY, "541", "5.7.0", "Client listed by MelviD") then error("mapped: reply") end
mt.disconnect(conn)
mt.echo("script done")
)lua";

// Drives the real daemon with miltertest scripts and judges it twice: by the verdicts and edits
// the script sees, and by counting lines in the daemon's log. The first test runs one script over
// TCP and a local socket, with and without ABORT between messages, against the rules in
// rules_text. The second uses the embedded configuration with block list peers and a longer
// script. Both keep the order start, script, stop, log. Checks written in the scripts call error()
// on failure, which keeps them from reaching their last echo.
struct session_t {
    // Becomes the last part of the test's name, so it must be unique and hold only letters, digits
    // and underscores.
    const char* name;
    bool local;
    // Handed to the script as sep. With "abort" it sends ABORT before each message but the first,
    // six in all; with another value it sends none, so the next MAIL directly follows the verdict.
    const char* separator;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of session_t;
// without it a failure would print the bytes of the struct.
void PrintTo(const session_t& s, std::ostream* os) { *os << s.name; }

// TearDown checks the exit status and that the local socket file went with
// its listener.
class MilterDaemon : public front_end_test_t<session_t> {};

// The messages share one connection and one HELO, so state that leaks from one into the next shows
// up as a wrong result: the field added to the first message, for instance, must not be added to
// the plain last one.
TEST_P(MilterDaemon, VerdictsFromTheRuleSetOnOneConnection)
{
    // Comes before start(), so a machine without miltertest starts no daemon here. GTEST_SKIP
    // leaves the test body, but gtest still runs TearDown.
    if (::access(miltertest_path, X_OK) != 0)
        GTEST_SKIP() << "miltertest is not installed";
    const session_t& s = GetParam();
    // A fatal assertion inside start() only leaves start() itself; the wrapper ends the test as
    // well, before daemon_ is used below.
    ASSERT_NO_FATAL_FAILURE(start("milter", rules_text));

    // Milter notation puts the port before the host, so port 8891 gives "inet:8891@" and then the
    // address; a local socket is "unix:" and its path.
    const std::string sock = s.local ? "unix:" + local_path_ : "inet:" + std::to_string(port_) + "@127.0.0.1";
    const child_result_t r =
        run_miltertest(daemon_->directory(), script, {"sock=" + sock, std::string("sep=") + s.separator});
    // Not fatal, so that after a failed script the daemon is still stopped and its log still
    // checked.
    EXPECT_EQ(r.status, 0) << r.out << "\n" << daemon_->log();
    // The script's message() does the counting: tag, reject, tempfail, discard, folded with CR LF,
    // folded with LF and plain make seven. A script cut short would not print this line.
    EXPECT_NE(r.out.find("script done after 7 messages"), std::string::npos) << r.out;

    // Stopped before the log is read, so that the counts below also cover what the daemon writes
    // while shutting down.
    EXPECT_EQ(daemon_->stop(), 107) << daemon_->log();
    const std::string log = daemon_->log();
    // The HELO came once and outlived every ABORT: no reset of the
    // connection, no failure.
    EXPECT_EQ(count_of(log, "): helo: client.test\n"), 1) << log;
    EXPECT_EQ(count_of(log, "): reset connection\n"), 0) << log;
    // One start per message with either separator: an ABORT must not cause an extra one, and a
    // MAIL without ABORT must not be taken as part of the message before it.
    EXPECT_EQ(count_of(log, "Processing started\n"), 7) << log;
    EXPECT_EQ(log.find("Error: "), std::string::npos) << log;
}

// Both transports with both separators. The lambda names each case after its name field, so a
// filter can pick out local_abort, for example; without it gtest would number the cases 0 to 3.
INSTANTIATE_TEST_SUITE_P(Sessions, MilterDaemon,
                         ::testing::Values(session_t{"tcp_abort", false, "abort"},
                                           session_t{"tcp_next_mail", false, "mail"},
                                           session_t{"local_abort", true, "abort"},
                                           session_t{"local_next_mail", true, "mail"}),
                         [](const auto& info) { return std::string(info.param.name); });

// One script covers flags and scores, a test virus, URLs in unusual spellings, nesting too deep to
// scan, and IPv6 and mapped IPv4 clients. The daemon belongs to peers, not to the MilterDaemon
// fixture, so no TearDown checks its exit status and the test does so itself.
TEST(MilterDaemonDefaultConfig, ItsRuleSetDecidesWithWhatIsImplemented)
{
    if (::access(miltertest_path, X_OK) != 0)
        GTEST_SKIP() << "miltertest is not installed";
    // The embedded configuration with the peers its rules ask, on
    // addresses of the test's own.
    default_milter_daemon_t peers("milter");
    // The default rules ask the block lists, so their verdicts depend on these peers, which are
    // started ahead of the daemon. Peers that cannot start skip the test, while a daemon that
    // cannot start fails it.
    if (!peers.start_block_lists())
        GTEST_SKIP() << peers.why();
    ASSERT_TRUE(peers.start()) << peers.log();
    daemon_under_test_t& daemon = peers.daemon();
    // This script has no sep switch, so sock is all it is given. It connects three times, as an
    // IPv4, an IPv6 and a mapped IPv4 client, because the client's address is stated once per
    // connection.
    const child_result_t r = run_miltertest(daemon.directory(), default_rules_script, {peers.sock()});
    EXPECT_EQ(r.status, 0) << r.out << "\n" << daemon.log();
    EXPECT_NE(r.out.find("script done"), std::string::npos) << r.out;
    EXPECT_EQ(daemon.stop(), 107) << daemon.log();
    // The one message that could not be checked, and nothing else.
    const std::string log = daemon.log();
    // The script nests twelve multiparts inside an outer one and expects a 451 reply for that
    // message. The spam, virus and URL rejections around it are ordinary verdicts and must add no
    // error line.
    EXPECT_EQ(count_of(log, "Error: "), 2) << log;
    // Pins the cause, which is also the reply text the script checks. A different failure could
    // leave the total above at two, but would not match here.
    EXPECT_EQ(count_of(log, "processing error: mime: Scan limit reached\n"), 1) << log;
}

} // namespace
} // namespace qd::standin
