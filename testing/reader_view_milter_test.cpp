// What a mail reader sees, the default configuration's milter rules see:
// opendkim's miltertest sends messages that hide a listed link from the
// filter in the ways readers still show it (in a message of another
// subtype, behind comments, in a multipart without delimiters), and each
// is rejected as the visible one would be. (miltertest cannot take the
// body of a repacked message: the names are tested through spamd in
// reader_view_daemon_test.cpp.) Skipped when miltertest or rbldnsd is not
// installed.
#include "testing/default_milter_daemon.h"
#include "testing/front_end_test.h"
#include "testing/miltertest_run.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace qd::standin {
namespace {

const char* const script = R"lua(
local conn = mt.connect(sock, 40, 0.05)
if conn == nil then error("connect") end
if mt.negotiate(conn, nil, nil, nil) ~= nil then error("negotiate") end
if mt.conninfo(conn, "client.test", "127.0.0.1") ~= nil then error("conninfo") end
mt.getreply(conn)
local function message(content_type, body)
  mt.mailfrom(conn, "<a@client.test>")
  mt.rcptto(conn, "<b@example.test>")
  mt.header(conn, "Subject", "hello")
  mt.header(conn, "MIME-Version", "1.0")
  mt.header(conn, "Content-Type", content_type)
  mt.eoh(conn)
  mt.bodystring(conn, body)
  mt.eom(conn)
  return mt.getreply(conn)
end
local link = "see http://listed.test/ now\r\n"
local function part(header, body)
  return "--B\r\nContent-Type: text/plain\r\n\r\nhello\r\n--B\r\n" .. header .. "\r\n\r\n" .. body .. "--B--\r\n"
end
-- "see http://listed.test/ now" in UTF-16LE
local utf16 = "cwBlAGUAIABoAHQAdABwADoALwAvAGwAaQBzAHQAZQBkAC4AdABlAHMAdAAvACAAbgBvAHcA"
local hidden = {
  {"a message/global", "message/global", "Subject: inner\r\nContent-Type: text/plain\r\n\r\n" .. link},
  {"a message/x-anything", "message/x-anything", "Subject: inner\r\n\r\n" .. link},
  {"a boundary behind a comment", "multipart/mixed; boundary=(c)B", part("Content-Type: text/plain", link)},
  {"a charset behind a comment", "multipart/mixed; boundary=B",
   part("Content-Type: text/plain; charset=utf-16le (c)\r\nContent-Transfer-Encoding: base64", utf16 .. "\r\n")},
  {"no boundary", "multipart/mixed", link},
  {"a boundary that never appears", "multipart/mixed; boundary=B", link},
}
for _, c in ipairs(hidden) do
  if message(c[2], c[3]) ~= SMFIR_REPLYCODE then error(c[1] .. ": no reply code") end
  if not mt.eom_check(conn, MT_SMTPREPLY, "541", "5.7.0", "URL listed") then error(c[1] .. ": reply") end
  mt.abort(conn)
end
if message("multipart/mixed; boundary=B", part("Content-Type: text/plain", "see you\r\n")) ~= SMFIR_ACCEPT then
  error("clean: not accepted")
end
mt.disconnect(conn)
mt.echo("script done")
)lua";

TEST(ReaderViewMilter, DefaultRulesSeeWhatReadersShow)
{
    if (::access(miltertest_path, X_OK) != 0)
        GTEST_SKIP() << "miltertest is not installed";
    default_milter_daemon_t peers("reader");
    if (!peers.start_block_lists())
        GTEST_SKIP() << peers.why();
    ASSERT_TRUE(peers.start()) << peers.log();
    daemon_under_test_t& daemon = peers.daemon();
    const child_result_t r = run_miltertest(daemon.directory(), script, {peers.sock()});
    EXPECT_EQ(r.status, 0) << r.out << "\n" << daemon.log();
    EXPECT_NE(r.out.find("script done"), std::string::npos) << r.out;
    EXPECT_EQ(daemon.stop(), 107) << daemon.log();
}

} // namespace
} // namespace qd::standin
