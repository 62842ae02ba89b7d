// Test support for the DNSxL tests: a loopback address of the test's own
// (from its pid, so that tests running side by side do not meet), a
// resolv.conf file, a DNSxL engine on a private I/O service, and a log
// capture.
#pragma once

#include "framework/test_log_lines.h"

#include "dnsxl/engine.h"

#include "framework/log.h"
#include "framework/log_testing.h"

#include <boost/asio/io_service.hpp>

#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace qd::dnsxl::testing {

// 127.18.x.y from the pid; `salt` tells apart several addresses of one test.
inline std::string own_address(int salt = 0)
{
    const unsigned pid = static_cast<unsigned>(::getpid()) * 4u + static_cast<unsigned>(salt);
    return "127.18." + std::to_string((pid >> 8) % 250 + 1) + "." + std::to_string(pid % 250 + 2);
}

inline std::string temp_path(const std::string& name)
{
    return "/tmp/qd-dnsxl-" + std::to_string(::getpid()) + "-" + name;
}

inline std::string write_file(const std::string& path, const std::string& text)
{
    std::ofstream(path) << text;
    return path;
}

using log_capture_t = cf_log_testing::lines_t;

// An engine with the signals and configuration of a root object.
struct engine_fixture_t {
    boost::asio::io_service io;
    boost::signals2::signal<void()> config_updated;
    boost::signals2::signal<void()> shutdown;
    qz::QuilDConfig config;
    std::shared_ptr<engine_t> engine =
        engine_t::create({io, config_updated, shutdown, [this]() -> const qz::QuilDConfig& { return config; }});

    void configure(const std::string& resolv_conf_path)
    {
        config.set_dns_resolver_conf_path(resolv_conf_path);
        config_updated();
    }
};

} // namespace qd::dnsxl::testing
