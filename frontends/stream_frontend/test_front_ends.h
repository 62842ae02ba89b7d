// Test support for the stream front ends' server tests: the milter, spamd
// and rspamd front ends as one shape, each with its server, its names in
// the configuration and log lines, how its peer ends a request, and one
// whole request of a small message, so that one test body serves all three.
#pragma once

#include "frontends/milter/server.h"
#include "frontends/milter/test_frames.h"
#include "frontends/rspamd/server.h"
#include "frontends/spamd/server.h"

#include "framework/frontend_kind.h"

#include <string>

namespace qd::stream_frontend::testing {

inline const std::string mail = "Subject: hi\r\n\r\nbody\r\n";

struct milter_front_end_t {
    using server_t = milter::server_t;
    static constexpr const char* prefix = "milter";
    static constexpr frontend_kind_t interface = frontend_kind_t::milter;
    static constexpr bool half_close = false;
    // A session negotiated stays ahead of a silent one; a request protocol's
    // partial request counts as opening (net/connection_limits.h).
    static constexpr bool request_protocol = false;
    // A whole message: its end of body starts the processing.
    static std::string request()
    {
        using namespace std::string_literals;
        using milter::testing::frame;
        return frame('O', "\0\0\0\x06"
                          "\0\0\x01\xff"
                          "\0\x1f\xff\xff"s) +
               frame('C', "mx\0"
                          "4\x00\x19"
                          "192.0.2.7\0"s) +
               frame('H', "client.test\0"s) + frame('M', "<a@client.test>\0"s) + frame('R', "<b@example.test>\0"s) +
               frame('T', "") + frame('L', "Subject\0hi\0"s) + frame('N', "") + frame('B', "body\r\n") + frame('E', "");
    }
};

struct spamd_front_end_t {
    using server_t = spamd::server_t;
    static constexpr const char* prefix = "spamd";
    static constexpr frontend_kind_t interface = frontend_kind_t::spamd;
    // spamc ends its request by shutting its sending side.
    static constexpr bool half_close = true;
    static constexpr bool request_protocol = true;
    static std::string request()
    {
        return "CHECK SPAMC/1.5\r\nUser: u\r\nContent-length: " + std::to_string(mail.size()) + "\r\n\r\n" + mail;
    }
};

struct rspamd_front_end_t {
    using server_t = rspamd::server_t;
    static constexpr const char* prefix = "rspamd";
    static constexpr frontend_kind_t interface = frontend_kind_t::rspamd;
    static constexpr bool half_close = false;
    static constexpr bool request_protocol = true;
    static std::string request()
    {
        return "CHECK RSPAMC/1.3\r\nContent-length: " + std::to_string(mail.size()) + "\r\n\r\n" + mail;
    }
};

} // namespace qd::stream_frontend::testing
