// What a reader clicks, the rules see: URLs written so that a filter reads
// another host than the reader's browser (hosts padded with characters the
// browser drops, hrefs in the browser's laxer forms, HTML in the encoding a
// browser takes) and envelope addresses in the other spellings an MTA
// accepts for one mailbox go through the real daemon, over spamd and over
// milter, with the default configuration's URL rule asking a real
// rbldnsd. Skipped when rbldnsd (or, for milter, miltertest) is missing.
#include "testing/daemon_under_test.h"
#include "testing/message_text.h"
#include "testing/miltertest_run.h"
#include "testing/rbldnsd_peer.h"
#include "testing/test_rules.h"
#include "testing/wire_exchange.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace qd::standin {
namespace {

// The default configuration's URL rule, and the house envelope rules.
const std::string url_listed = R"(rule {
  condition { url_host_dnsxl_in_list { item { zone: "dbl.test" mask: 4294967295 value: 2130706434 } } }
  action { reject { description: "URL listed" } }
}
)";
// spamd carries no envelope: a sender rule would stay undecided there.
const std::string spamd_rules = test_rules::rules({url_listed, test_rules::pass});
const std::string milter_rules =
    test_rules::rules({test_rules::blocked_sender, test_rules::trap_recipient, url_listed, test_rules::pass});

// `front_end` does two jobs: it is the prefix of the configuration keys and it selects the rules.
// "spamd" gives spamd_socket, spamd_mail_max_level, spamd_block_unchecked and spamd_rule_set; a
// name other than "milter" gets the spamd rules.
std::string config_text(const std::string& front_end, unsigned short port, const std::string& resolv_conf)
{
    // Both choices are const strings at namespace scope, so the reference binds to one of them
    // directly and stays valid.
    const std::string& rules_text = front_end == "milter" ? milter_rules : spamd_rules;
    // The resolver path has to name the test's own peer, or the URL rule would ask a server that
    // knows nothing of dbl.test. block_unchecked matters for `too_long`: both tests expect a
    // refusal there, not a pass.
    return "log_level: LOG_LEVEL_DEBUG\n" + daemon_under_test_t::listener_text(front_end + "_socket", port) +
           "dns_resolver_conf_path: \"" + resolv_conf + "\"\n" + front_end + "_mail_max_level: 8\n" + front_end +
           "_block_unchecked: true\n" + front_end + "_rule_set {\n" + rules_text + "}\n";
}

// One row serves both front ends: spamd_request() turns it into a full message, and the milter
// test turns it into arguments of a Lua call. A new row in `url_cases` is therefore tried over
// both, unless its body holds a NUL byte.
struct url_case_t {
    // Also sent as the Subject of the message, so it has to be text that fits on one header line.
    const char* name;
    // Pasted unquoted after "Content-Type: ", which is why a row can carry a charset parameter
    // along with the type.
    std::string content_type;
    // Held without a final line end; both senders append CR LF.
    std::string body;
    bool listed; // else passes
};

// U+00AD in UTF-8, two bytes that host name mapping drops. With 58 of them the label "list...ed"
// is 64 characters or 122 bytes long, over the 63 bytes DNS allows a label, yet it maps to the six
// letters "listed". A length check made before the mapping would give up on a host the browser
// opens.
const std::string shy = "\xc2\xad";
const std::string link = "<a href=\"http://listed.test/\">x</a>";

// Rows are independent and may be added in any order. The first is the control: it has a URL that
// is not listed and must pass, so a daemon that rejected whatever holds a link would fail. In the
// last row the byte-order mark contradicts the iso-8859-1 label, and the mark has to win.
const std::vector<url_case_t> url_cases = {
    {"nothing hidden", "text/plain", "see http://clean.test/ there", false},
    // written long, mapped short
    {"soft hyphens", "text/plain", "see http://list" + repeated(shy, 58) + "ed.test/", true},
    {"escaped soft hyphens", "text/plain", "see http://list" + repeated("%C2%AD", 58) + "ed.test/", true},
    {"soft hyphen references", "text/html", "<a href=\"http://list" + repeated("&shy;", 58) + "ed.test/\">x</a>", true},
    {"fullwidth letters", "text/plain",
     "see http://\xef\xbd\x8c\xef\xbd\x89\xef\xbd\x93\xef\xbd\x94" + repeated(shy, 60) + "ed.test/", true},
    // hrefs a browser opens
    {"no slashes", "text/html", "<a href=\"http:listed.test/x\">x</a>", true},
    {"one slash", "text/html", "<a href=\"http:/listed.test/x\">x</a>", true},
    {"three slashes", "text/html", "<a href=\"http:///listed.test/x\">x</a>", true},
    {"a backslash", "text/html", "<a href=\"http:\\listed.test/x\">x</a>", true},
    {"protocol-relative", "text/html", "<a href=//listed.test/x>x</a>", true},
    {"base href", "text/html", "<base href=\"//listed.test/\"><a href=\"page\">x</a>", true},
    {"tab reference, unquoted", "text/html", "<a href=http://list&#9;ed.test/>x</a>", true},
    {"line break reference, unquoted", "text/html", "<a href=http://list&#10;ed.test/>x</a>", true},
    {"references in AMP", "text/x-amp-html", "<a href=\"&#104;ttp&#58;//listed.test/\">x</a>", true},
    {"references in XHTML", "application/xhtml+xml", "<a href=\"&#104;ttp&#58;//listed.test/\">x</a>", true},
    {"ASCII a browser keeps", "text/html", "<a href=\"http://x!y.listed.test/\">x</a>", true},
    {"blanks in the user information", "text/html", "<a href=\"http://a b@listed.test/\">x</a>", true},
    // charsets a browser honours
    {"iso-10646-ucs-2", "text/html; charset=iso-10646-ucs-2", utf16le(link), true},
    {"unicodefeff", "text/html; charset=unicodefeff", utf16le(link), true},
    {"byte-order mark over the label", "text/html; charset=iso-8859-1", "\xff\xfe" + utf16le(link), true},
};

// Still too long once mapped: not checked.
const url_case_t too_long = {"label too long once mapped", "text/plain",
                             "see http://" + repeated("\xc3\xa4", 64) + ".test/", false};

// Builds the whole message, header included, because spamd receives it in one piece, whereas the
// milter test hands over the header fields and the body in separate steps.
std::string spamd_request(const url_case_t& c)
{
    // The name is wrapped in std::string since two C strings cannot be joined with +. The body is
    // appended as a std::string too, so the zero bytes of the UTF-16 rows do not cut it short.
    const std::string message = "From: a@client.test\r\nSubject: " + std::string(c.name) +
                                "\r\nMIME-Version: 1.0\r\nContent-Type: " + c.content_type + "\r\n\r\n" + c.body +
                                "\r\n";
    return spamc_request("CHECK", message);
}

TEST(ReaderUrlsDaemon, SpamdSeesTheUrlsAReaderClicks)
{
    // Declared before the daemon, so it is destroyed after it, and the DNS peer outlives the
    // daemon that queries it.
    rbldnsd_peer_t peer(11, 300);
    if (!peer.start())
        GTEST_SKIP() << peer.why();
    const reserved_port_t port;
    daemon_under_test_t daemon(config_text("spamd", port, peer.resolv_conf()));
    // Fatal on purpose: with no listener, each case below would fail and bury the real cause,
    // which is in the log.
    ASSERT_TRUE(daemon.wait_tcp(port)) << daemon.log();
    // The replies are compared whole, so the rule's description is checked too: a rejection for
    // some other reason does not count as a listed URL.
    const std::string listed = "SPAMD/1.5 0 EX_OK\r\nSpam: true ; 1.00 / 0.00\r\nMessage: URL listed\r\n\r\n";
    const std::string clean = "SPAMD/1.5 0 EX_OK\r\nSpam: false ; 0.00 / 1.00\r\n\r\n";
    // Each case has a connection of its own, and EXPECT lets the remaining rows run after a
    // mismatch.
    for (const url_case_t& c : url_cases)
        EXPECT_EQ(exchange_on(connect_loopback(port), spamd_request(c), {.half_close = true}),
                  c.listed ? listed : clean)
            << c.name;
    // Kept out of the table because its answer is neither of the two verdicts. The 64 letters
    // survive the mapping, so unlike the soft hyphen rows the label stays over 63 bytes.
    EXPECT_EQ(exchange_on(connect_loopback(port), spamd_request(too_long), {.half_close = true}),
              "SPAMD/1.5 69 EX_UNAVAILABLE\r\n");
    EXPECT_EQ(daemon.stop(), 107) << daemon.log();
}

// A Lua string literal of any bytes.
std::string lua_bytes(const std::string& bytes)
{
    // Each byte becomes a decimal escape, so quotes, backslashes and line ends need no special
    // case: "a1" turns into \97\49. Lua reads up to three digits per escape, and padding is not
    // needed because a backslash or the closing quote follows each number.
    std::string out = "\"";
    // The unsigned type matters: as a signed char, byte 0xC2 would print as -62, which is no Lua
    // escape.
    for (unsigned char c : bytes)
        out += "\\" + std::to_string(c);
    return out + "\"";
}

// envelope(sender, recipient, content type, body, verdict, code, text, what)
const char* const envelope_function = R"lua(
local function envelope(sender, recipient, content_type, body, verdict, code, text, what)
  local conn = open_session("198.51.100.1")
  check(mt.mailfrom(conn, sender), "mailfrom")
  expect(mt.getreply(conn), SMFIR_CONTINUE, what .. " mailfrom")
  check(mt.rcptto(conn, recipient), "rcptto")
  expect(mt.getreply(conn), SMFIR_CONTINUE, what .. " rcptto")
  check(mt.header(conn, "Subject", what), "header")
  expect(mt.getreply(conn), SMFIR_CONTINUE, what .. " header")
  check(mt.header(conn, "Content-Type", content_type), "header")
  expect(mt.getreply(conn), SMFIR_CONTINUE, what .. " header")
  check(mt.eoh(conn), "eoh")
  expect(mt.getreply(conn), SMFIR_CONTINUE, what .. " eoh")
  check(mt.bodystring(conn, body), "body")
  expect(mt.getreply(conn), SMFIR_CONTINUE, what .. " body")
  check(mt.eom(conn), "eom")
  expect(mt.getreply(conn), verdict, what)
  if code ~= nil and not mt.eom_check(conn, MT_SMTPREPLY, code, string.sub(code, 1, 1) .. ".7.0", text) then
    error(what .. ": reply")
  end
  mt.disconnect(conn)
end
)lua";

TEST(ReaderUrlsDaemon, MilterSeesEveryMailboxSpellingAndEveryUrl)
{
    // Checked first, so that no DNS peer is started for a test that cannot run.
    if (::access(miltertest_path, X_OK) != 0)
        GTEST_SKIP() << "miltertest is not installed";
    rbldnsd_peer_t peer(12, 300);
    if (!peer.start())
        GTEST_SKIP() << peer.why();
    const reserved_port_t port;
    daemon_under_test_t daemon(config_text("milter", port, peer.resolv_conf()));
    ASSERT_TRUE(daemon.wait_tcp(port)) << daemon.log();

    // The function has to lead the script: a Lua local function is visible only to the statements
    // after it.
    std::string script = envelope_function;
    // Only appends one line of Lua; nothing reaches the daemon until the script runs. `verdict` is
    // pasted bare, as the name of a miltertest constant, while the other arguments become string
    // literals.
    auto add = [&](const std::string& sender, const std::string& recipient, const std::string& type,
                   const std::string& body, const char* verdict, const char* code, const char* text,
                   const std::string& what) {
        // A null `code` becomes nil, which makes envelope() skip the reply check. With "541" it
        // expects the enhanced code "5.7.0", built from the first digit, and the given text.
        script += "envelope(" + lua_bytes(sender) + ", " + lua_bytes(recipient) + ", " + lua_bytes(type) + ", " +
                  lua_bytes(body + "\r\n") + ", " + verdict + ", " + (code ? lua_bytes(code) : "nil") + ", " +
                  (text ? lua_bytes(text) : "nil") + ", " + lua_bytes(what) + ")\n";
    };
    // The first spelling is the plain one. The last reaches the daemon as "bl\ocked" in quotes,
    // where the backslash merely quotes the o, so it is still the mailbox blocked.
    const char* const spellings[] = {"<blocked@client.test>", "<\"blocked\"@client.test>", "<blocked@client.test.>",
                                     "<@relay.example:blocked@client.test>", "<\"bl\\ocked\"@client.test>"};
    // envelope() expects CONTINUE at MAIL and RCPT even for a blocked sender; the verdict is due
    // only at the end of the message.
    for (const char* sender : spellings)
        add(sender, "<b@example.test>", "text/plain", "hello", "SMFIR_REPLYCODE", "541", "Sender blocked",
            std::string("sender ") + sender);
    for (const char* recipient :
         {"<\"trap\"@example.test>", "<trap@example.test.>", "<@relay.example,@two.example:trap@example.test>"})
        add("<a@client.test>", recipient, "text/plain", "hello", "SMFIR_REPLYCODE", "451", "Recipient trap",
            std::string("recipient ") + recipient);
    // The counterexample: the first @ is inside the quotes and belongs to the local part, so the
    // domain is other.test and the sender rule must not match.
    add("<\"blocked@client.test\"@other.test>", "<b@example.test>", "text/plain", "hello", "SMFIR_ACCEPT", nullptr,
        nullptr, "another mailbox");
    // (miltertest sends a body as a C string: the UTF-16 ones go over spamd)
    for (const url_case_t& c : url_cases)
        if (c.body.find('\0') == std::string::npos)
            add("<a@client.test>", "<b@example.test>", c.content_type, c.body,
                c.listed ? "SMFIR_REPLYCODE" : "SMFIR_ACCEPT", c.listed ? "541" : nullptr,
                c.listed ? "URL listed" : nullptr, c.name);
    // The message that spamd answers with EX_UNAVAILABLE gets a temporary 451 here, with the scan
    // error as its text.
    add("<a@client.test>", "<b@example.test>", too_long.content_type, too_long.body, "SMFIR_REPLYCODE", "451",
        "mime: Scan limit reached", too_long.name);
    // A failed reply check raises a Lua error that ends the script, so this line is printed only
    // after all envelopes went through.
    script += "mt.echo(\"script done\")\n";

    const child_result_t r =
        run_miltertest(daemon.directory(), script, {"sock=inet:" + std::to_string(port) + "@127.0.0.1"});
    EXPECT_EQ(r.status, 0) << r.out << "\n" << daemon.log();
    EXPECT_NE(r.out.find("script done"), std::string::npos) << r.out;
    EXPECT_EQ(daemon.stop(), 107) << daemon.log();
}

} // namespace
} // namespace qd::standin
