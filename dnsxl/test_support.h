// Test support for the DNSxL tests: a loopback address of the test's own
// (from its pid, so that tests running side by side do not meet), a
// resolv.conf file, a DNSxL engine on a private I/O service, and a log
// capture.
#pragma once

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

class log_capture_t {
public:
    class sink_t : public cf_log_t {
    public:
        std::vector<std::string> lines;
        void open() override {}
        void sink_write(level_t level, const std::string& text) override
        {
            lines.push_back(std::string(level == Error ? "Error" : level == Debug ? "Debug" : "Other") + ": " + text);
        }
        void sink_write(const std::string& tag, int, const std::string& text) override { lines.push_back(tag + text); }
        void sink_no_memory() noexcept override {}
    };

    log_capture_t()
    {
        cf_log_testing::reset();
        cf_log_t::install(sink_);
    }
    ~log_capture_t() { cf_log_testing::reset(); }

    int count(const std::string& part) const
    {
        int n = 0;
        for (const auto& line : sink_->lines)
            n += line.find(part) != std::string::npos;
        return n;
    }
    const std::vector<std::string>& lines() const { return sink_->lines; }

private:
    std::shared_ptr<sink_t> sink_ = std::make_shared<sink_t>();
};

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
