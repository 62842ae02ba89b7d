// DNS block lists end to end: miltertest drives the real daemon under the
// supervisor stand-in, whose milter rule set refuses listed client
// addresses and URLs of listed domains, asked of a real rbldnsd through
// the daemon's own resolver. Skipped when miltertest or rbldnsd is
// missing.
#include "testing/daemon_under_test.h"
#include "testing/miltertest_run.h"
#include "testing/rbldnsd_peer.h"
#include "testing/test_files.h"
#include "testing/test_rules.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qd::standin {
namespace {

// 127.0.0.2 as the 32-bit number of the zones' hit test.
const std::string exact_hit = "mask: 4294967295 value: 2130706434";

// Built from `exact_hit`, which must stay above it: strings at namespace scope are initialised in
// the order of their definitions. The rules have different descriptions so that the scripts can
// tell from the reply which one fired.
const std::string rules_text = "rule {\n  condition { src_ip_dnsxl_in_list { item { zone: \"bl.test\" " + exact_hit +
                               " } } }\n  action { reject { description: \"Client listed\" } }\n}\n"
                               "rule {\n  condition { url_host_dnsxl_in_list { item { zone: \"dbl.test\" " +
                               exact_hit + " } } }\n  action { reject { description: \"URL listed\" } }\n}\n" +
                               test_rules::pass;

// Puts `rules_text` inside the milter rule set, beside one listener and the resolver file of the
// test's peer. With `block_unchecked` false the line is left out altogether, so the daemon's own
// default applies.
std::string config_text(unsigned short port, const std::string& resolv_conf, bool block_unchecked)
{
    return "log_level: LOG_LEVEL_DEBUG\n" + daemon_under_test_t::listener_text("milter_socket", port) +
           "dns_resolver_conf_path: \"" + resolv_conf + "\"\nmilter_mail_max_level: 8\n" +
           (block_unchecked ? "milter_block_unchecked: true\n" : "") + "milter_rule_set {\n" + rules_text + "}\n";
}

// msg(client address, body lines, verdict, what) sends one message on a
// connection of its own; the body's lines are sent as given.
const char* const message_function = R"lua(
local function msg(address, content_type, body, verdict, what)
  local conn = open_session(address)
  send_message(conn, {{"Subject", what}, {"MIME-Version", "1.0"}, {"Content-Type", content_type}}, body, verdict,
               what)
  return conn
end
local plain = "text/plain"
local mixed = "multipart/mixed; boundary=\"b\""
)lua";

// Runs after `message_function` in the same Lua chunk, as it uses that text's locals `msg`,
// `plain` and `mixed`. The cases go from an unlisted sender over a listed client to listed domains
// found under a host name, under several labels and in HTML with mixed case. The last host has a
// label of 64 characters, one more than DNS allows, so it cannot be looked up and the message must
// still be accepted. The final echo is reached only when no check raised an error.
const char* const verdicts_script = R"lua(
local c
c = msg("198.51.100.1", plain, "hello http://clean.test/ there\r\n", SMFIR_ACCEPT, "unlisted")
mt.disconnect(c)
c = msg("192.0.2.10", plain, "hello\r\n", SMFIR_REPLYCODE, "listed client")
if not mt.eom_check(c, MT_SMTPREPLY, "541", "5.7.0", "Client listed") then error("listed client: reply") end
mt.disconnect(c)
c = msg("198.51.100.1", plain, "see http://www.listed.test/page\r\n", SMFIR_REPLYCODE, "listed url")
if not mt.eom_check(c, MT_SMTPREPLY, "541", "5.7.0", "URL listed") then error("listed url: reply") end
mt.disconnect(c)
c = msg("198.51.100.1", plain, "see https://a.b.c.deep.test/x\r\n", SMFIR_REPLYCODE, "deep url")
mt.disconnect(c)
c = msg("198.51.100.1", mixed,
        "--b\r\nContent-Type: text/plain\r\n\r\nclean\r\n" ..
        "--b\r\nContent-Type: text/html\r\n\r\n<a href=\"http://Listed.Test/\">x</a>\r\n--b--\r\n",
        SMFIR_REPLYCODE, "html url")
mt.disconnect(c)
c = msg("198.51.100.1", plain, "crafted http://" .. string.rep("q", 64) .. ".test/ link\r\n", SMFIR_ACCEPT,
        "crafted url")
mt.disconnect(c)
mt.echo("script done")
)lua";

// Checks both sides of the exchange: the replies miltertest got, and the number of queries the
// name server saw for each name.
TEST(DnsxlDaemon, ListedClientsAndUrlsAreRefused)
{
    if (::access(miltertest_path, X_OK) != 0)
        GTEST_SKIP() << "miltertest is not installed";
    rbldnsd_peer_t peer(0, 300);
    if (!peer.start())
        GTEST_SKIP() << peer.why();
    const reserved_port_t port;
    // Built after the peer has started, as the configuration names the peer's resolver file, and
    // destroyed before it, so the server outlives its client.
    daemon_under_test_t daemon(config_text(port, peer.resolv_conf(), false));
    ASSERT_TRUE(daemon.wait_tcp(port)) << daemon.log();

    const child_result_t r = run_miltertest(daemon.directory(), std::string(message_function) + verdicts_script,
                                            {"sock=inet:" + std::to_string(port) + "@127.0.0.1"});
    EXPECT_EQ(r.status, 0) << r.out << "\n" << daemon.log();
    EXPECT_NE(r.out.find("script done"), std::string::npos) << r.out;
    // 107 is the daemon's own exit code after SIGTERM. A death by that signal would give 128 + 15
    // = 143, and a daemon that had to be killed gives -1.
    EXPECT_EQ(daemon.stop(), 107) << daemon.log();
    // Read again after the stop, so that lines written during shutdown are searched too.
    const std::string log = daemon.log();
    EXPECT_NE(log.find("DNSXL: name-server: " + peer.address()), std::string::npos) << log;
    EXPECT_EQ(log.find("Error: "), std::string::npos) << log;

    // Each zone validated once within its TTL, though asked by six
    // messages.
    EXPECT_EQ(peer.queries_for("2.0.0.127.bl.test"), 1);
    EXPECT_EQ(peer.queries_for("2.0.0.127.dbl.test"), 1);
    EXPECT_EQ(peer.queries_for("10.2.0.192.bl.test"), 1);
    EXPECT_EQ(peer.queries_for("listed.test.dbl.test"), 2);
    // The host a.b.c.deep.test is cut down to deep.test before the query.
    EXPECT_EQ(peer.queries_for("deep.test.dbl.test"), 1);
}

// A UDP socket on port 53 that reads nothing: queries go unanswered.
class silent_server_t {
public:
    // A bound socket matters here: on a port nobody holds, the kernel would refuse the query at
    // once, and the resolver would not run into its time-out. Binding port 53 commonly needs
    // privileges, so a failure is kept for `bound()` and the test skips instead of failing.
    explicit silent_server_t(const std::string& address)
    {
        // Close-on-exec keeps the daemon and miltertest from inheriting the socket.
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(53);
        ::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
    }
    ~silent_server_t()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool bound() const { return bound_; }

private:
    int fd_ = -1;
    bool bound_ = false;
};

// The client is the one that gets 541 from a working server. Here it must get the temporary 451
// with the resolver's reason, since its listing is unknown. The second message shows that one
// failed lookup does not end the service; it checks only that a reply code comes back.
const char* const silent_script = R"lua(
local c = msg("192.0.2.10", plain, "hello\r\n", SMFIR_REPLYCODE, "unchecked")
if not mt.eom_check(c, MT_SMTPREPLY, "451", "4.7.0", "DNSXL: Connection timed out") then error("unchecked: not a temporary failure") end
mt.disconnect(c)
c = msg("192.0.2.10", plain, "hello again\r\n", SMFIR_REPLYCODE, "still serving")
mt.disconnect(c)
mt.echo("script done")
)lua";

TEST(DnsxlDaemon, SilentServerFailsTheMessageAndTheDaemonServesOn)
{
    if (::access(miltertest_path, X_OK) != 0)
        GTEST_SKIP() << "miltertest is not installed";
    // The address rbldnsd_peer_t would take, with nothing answering there.
    rbldnsd_peer_t addresses(1);
    // The peer object is never started and only lends its address and resolver file. The socket is
    // declared before the daemon and so stays bound until the daemon is gone.
    silent_server_t silent(addresses.address());
    if (!silent.bound())
        GTEST_SKIP() << "cannot bind " << addresses.address() << ":53";
    const reserved_port_t port;
    // True makes the failed lookup a temporary refusal, which the script's 451 depends on.
    daemon_under_test_t daemon(config_text(port, addresses.resolv_conf(), true));
    ASSERT_TRUE(daemon.wait_tcp(port)) << daemon.log();
    // The script has to sit through resolver time-outs, hence an explicit limit for miltertest.
    const child_result_t r = run_miltertest(daemon.directory(), std::string(message_function) + silent_script,
                                            {"sock=inet:" + std::to_string(port) + "@127.0.0.1"},
                                            child_options_t().with_timeout(std::chrono::seconds(60)));
    EXPECT_EQ(r.status, 0) << r.out << "\n" << daemon.log();
    EXPECT_NE(r.out.find("script done"), std::string::npos) << r.out;
    // Asked before `stop`, because afterwards a daemon that had ended by itself could not be told
    // from one that was stopped.
    EXPECT_TRUE(daemon.running());
    EXPECT_EQ(daemon.stop(), 107) << daemon.log();
    const std::string log = daemon.log();
    // The lookup already fails at the zone's own test entry, before the client's address counts,
    // and the log has to name that zone.
    EXPECT_NE(log.find("DNSXL: Scanner (bl.test) validation error: "), std::string::npos) << log;
    EXPECT_NE(log.find("cannot evaluate condition"), std::string::npos) << log;
}

// Messages past a bound of one message (registered domains, hosts, URLs),
// sent in body chunks of a few kilobytes, and an ordinary newsletter
// beside them.
const char* const bounds_script = R"lua(
local function send_chunked(address, lines, verdict, what)
  local conn = open_session(address)
  check(mt.mailfrom(conn, "<a@client.test>"), "mailfrom")
  expect(mt.getreply(conn), SMFIR_CONTINUE, what .. " mailfrom")
  check(mt.rcptto(conn, "<b@example.test>"), "rcptto")
  expect(mt.getreply(conn), SMFIR_CONTINUE, what .. " rcptto")
  check(mt.header(conn, "Subject", what), "header")
  expect(mt.getreply(conn), SMFIR_CONTINUE, what .. " header")
  check(mt.eoh(conn), "eoh")
  expect(mt.getreply(conn), SMFIR_CONTINUE, what .. " eoh")
  local chunk = {}
  for i, line in ipairs(lines) do
    chunk[#chunk + 1] = line
    if #chunk == 1000 or i == #lines then
      check(mt.bodystring(conn, table.concat(chunk)), "body")
      expect(mt.getreply(conn), SMFIR_CONTINUE, what .. " body")
      chunk = {}
    end
  end
  check(mt.eom(conn), "eom")
  expect(mt.getreply(conn), verdict, what .. " eom")
  return conn
end
local lines, c
lines = {}
for i = 0, 1000 do lines[#lines + 1] = "http://d" .. i .. ".test/\r\n" end
c = send_chunked("198.51.100.1", lines, SMFIR_REPLYCODE, "domains")
if not mt.eom_check(c, MT_SMTPREPLY, "451", "4.7.0", "DNSXL: Scan limit reached") then error("domains: reply") end
mt.disconnect(c)
lines = {}
for i = 0, 10000 do lines[#lines + 1] = "http://h" .. i .. ".listed.test/\r\n" end
c = send_chunked("198.51.100.1", lines, SMFIR_REPLYCODE, "hosts")
if not mt.eom_check(c, MT_SMTPREPLY, "451", "4.7.0", "DNSXL: Scan limit reached") then error("hosts: reply") end
mt.disconnect(c)
lines = {}
for i = 0, 100000 do lines[#lines + 1] = "http://www.listed.test/\r\n" end
c = send_chunked("198.51.100.1", lines, SMFIR_REPLYCODE, "urls")
if not mt.eom_check(c, MT_SMTPREPLY, "451", "4.7.0", "DNSXL: Scan limit reached") then error("urls: reply") end
mt.disconnect(c)
lines = {}
for i = 0, 299 do lines[#lines + 1] = "read https://news" .. (i % 30) .. ".example.test/item/" .. i .. "\r\n" end
lines[#lines + 1] = "and http://www.listed.test/offer\r\n"
c = send_chunked("198.51.100.1", lines, SMFIR_REPLYCODE, "newsletter")
if not mt.eom_check(c, MT_SMTPREPLY, "541", "5.7.0", "URL listed") then error("newsletter: reply") end
mt.disconnect(c)
mt.echo("script done")
)lua";

// Each of the first three messages goes one past a single bound: 0..1000 makes 1001 domains,
// 0..10000 makes 10001 hosts of one domain, and 0..100000 makes 100001 URLs of one host. So each
// reply and warning can come from one bound only. The newsletter, with 301 URLs, stays below all
// three and must still be refused for its listed link.
TEST(DnsxlDaemon, MessagesPastTheBoundsTakeTheUncheckedPath)
{
    if (::access(miltertest_path, X_OK) != 0)
        GTEST_SKIP() << "miltertest is not installed";
    rbldnsd_peer_t peer(2, 300);
    if (!peer.start())
        GTEST_SKIP() << peer.why();
    const reserved_port_t port;
    // Blocking unchecked mail is on, as the script expects 451 for the messages whose links were
    // not all looked up.
    daemon_under_test_t daemon(config_text(port, peer.resolv_conf(), true));
    ASSERT_TRUE(daemon.wait_tcp(port)) << daemon.log();
    // The longest message is 100001 lines of 25 bytes, about 2.5 MB in 101 chunks with a reply
    // awaited after each, so this run gets the longest limit of the three tests.
    const child_result_t r = run_miltertest(daemon.directory(), std::string(message_function) + bounds_script,
                                            {"sock=inet:" + std::to_string(port) + "@127.0.0.1"},
                                            child_options_t().with_timeout(std::chrono::seconds(120)));
    EXPECT_EQ(r.status, 0) << r.out << "\n" << daemon.log();
    EXPECT_NE(r.out.find("script done"), std::string::npos) << r.out;
    EXPECT_EQ(daemon.stop(), 107) << daemon.log();
    const std::string log = daemon.log();
    // Counts every occurrence; starting again at `at + 1` moves past the match just found, without
    // which the loop would not end.
    const auto count = [&log](const std::string& part) {
        std::size_t n = 0;
        for (auto at = log.find(part); at != std::string::npos; at = log.find(part, at + 1))
            ++n;
        return n;
    };
    // One line for each message, however many links lie past the bound.
    EXPECT_EQ(count("Warning: DNSXL: more than 1000 registered domains to look up in zone dbl.test"), 1u) << log;
    EXPECT_EQ(count("Warning: DNSXL: more than 10000 URL hosts"), 1u) << log;
    EXPECT_EQ(count("Warning: DNSXL: more than 100000 URLs"), 1u) << log;
    // Nothing of a message past a bound was asked; the newsletter's 31
    // hosts were, as their two registered domains.
    EXPECT_EQ(peer.queries_for("d0.test.dbl.test"), 0);
    // The first and the last domain of the oversized message stand for the rest: neither was
    // asked, so the bound is applied before any query goes out.
    EXPECT_EQ(peer.queries_for("d1000.test.dbl.test"), 0);
    // The hosts and URLs messages name this domain too. A count of 1 shows that only the
    // newsletter asked, as a message within the bounds sends its own query.
    EXPECT_EQ(peer.queries_for("listed.test.dbl.test"), 1);
    // The 300 item links use news0 to news29, thirty hosts that share this one registered domain
    // and therefore one query.
    EXPECT_EQ(peer.queries_for("example.test.dbl.test"), 1);
}

} // namespace
} // namespace qd::standin
