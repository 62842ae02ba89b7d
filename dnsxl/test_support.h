// Test support for the DNSxL tests: a resolv.conf file, a DNSxL engine on
// a private I/O service, and a log capture. Servers sit on addresses of
// the test's own (testing/own_address.h).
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
