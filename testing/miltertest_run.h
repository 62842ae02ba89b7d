// Running opendkim's miltertest, a real MTA-side implementation of the
// milter protocol, on a Lua script of a test.
//
// `run_miltertest` writes `miltertest_prelude` and the script to
// `dir`/session.lua and runs it under a wrapper that prints a Lua error as
// "LUA ERROR: ..." (miltertest alone exits 1 silently), with `defines`
// ("name=value" each, as -D) and both output streams in `out`. The prelude
// gives a script check(result, what), which fails unless a call returned
// nil; expect(reply, wanted, what); and open_session(address), which
// connects to `sock`, negotiates, and passes CONNECT (as client.test from
// `address`) and HELO client.test, each answered with CONTINUE; and
// send_message(conn, fields, body, verdict, what, with_data), one message
// from <a@client.test> to <b@example.test> (DATA after the recipient when
// `with_data`) with the header `fields` ({name, value} pairs) and `body`,
// every step answered with CONTINUE and end of message with `verdict`.
// Header-only, so that test binaries use it without linking anything.
#pragma once

#include "testing/child_process.h"
#include "testing/test_files.h"

#include <string>
#include <vector>

namespace qd::standin {

inline const char* const miltertest_path = "/usr/bin/miltertest";

inline const char* const miltertest_prelude = R"lua(
local function check(result, what)
  if result ~= nil then error(what .. ": " .. tostring(result)) end
end
local function expect(reply, wanted, what)
  if reply ~= wanted then error(what .. ": reply " .. tostring(reply)) end
end
local function open_session(address)
  local conn = mt.connect(sock, 40, 0.05)
  if conn == nil then error("connect") end
  check(mt.negotiate(conn, nil, nil, nil), "negotiate")
  check(mt.conninfo(conn, "client.test", address), "conninfo")
  expect(mt.getreply(conn), SMFIR_CONTINUE, "conninfo")
  check(mt.helo(conn, "client.test"), "helo")
  expect(mt.getreply(conn), SMFIR_CONTINUE, "helo")
  return conn
end
local function send_message(conn, fields, body, verdict, what, with_data)
  check(mt.mailfrom(conn, "<a@client.test>"), "mailfrom")
  expect(mt.getreply(conn), SMFIR_CONTINUE, what .. " mailfrom")
  check(mt.rcptto(conn, "<b@example.test>"), "rcptto")
  expect(mt.getreply(conn), SMFIR_CONTINUE, what .. " rcptto")
  if with_data then
    check(mt.data(conn), "data")
    expect(mt.getreply(conn), SMFIR_CONTINUE, what .. " data")
  end
  for _, field in ipairs(fields) do
    check(mt.header(conn, field[1], field[2]), "header")
    expect(mt.getreply(conn), SMFIR_CONTINUE, what .. " header")
  end
  check(mt.eoh(conn), "eoh")
  expect(mt.getreply(conn), SMFIR_CONTINUE, what .. " eoh")
  check(mt.bodystring(conn, body), "body")
  expect(mt.getreply(conn), SMFIR_CONTINUE, what .. " body")
  check(mt.eom(conn), "eom")
  expect(mt.getreply(conn), verdict, what)
end
)lua";

inline child_result_t run_miltertest(const std::string& dir, const std::string& script,
                                     const std::vector<std::string>& defines, child_options_t options = {})
{
    const std::string script_path = dir + "/session.lua";
    const std::string wrapper_path = dir + "/wrapper.lua";
    write_file(script_path, miltertest_prelude + script);
    write_file(wrapper_path, "local ok, err = pcall(dofile, \"" + script_path +
                                 "\")\nif not ok then print(\"LUA ERROR: \" .. tostring(err)) os.exit(1) end\n");
    std::vector<std::string> args = {miltertest_path, "-s", wrapper_path};
    for (const std::string& d : defines) {
        args.push_back("-D");
        args.push_back(d);
    }
    return run_child(args, options.merged());
}

} // namespace qd::standin
