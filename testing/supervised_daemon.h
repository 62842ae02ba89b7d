// Test support: the real daemon under the supervisor stand-in's link, for
// tests that read what the daemon tells the supervisor. `start` runs it
// with a configuration; `wait_info` serves its requests until an info
// message satisfies a test; `finish` stops it with SIGTERM (still
// answering while it stops) and gives its exit status.
//
// `supervised_spamd_test_t` is the GoogleTest fixture of those tests that
// drive the daemon with spamc (skipped where spamc is missing): `start`
// runs it with its log in the fixture's directory and a spamd listener on
// a reserved loopback port, whose rule set holds `rules` and then passes;
// `check` runs spamc on a message in the background; TearDown expects the
// daemon to end on SIGTERM with status 107.
#pragma once

#include "testing/child_process.h"
#include "testing/daemon_under_test.h"
#include "testing/default_config.h"
#include "testing/korad_standin.h"
#include "testing/test_files.h"
#include "testing/test_rules.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace qd::standin {

class supervised_daemon_t {
public:
    void start(const qz::QuilDConfig& config, korad_options_t options)
    {
        config_ = config;
        options.daemon_path = QD_BINARY_DIR "/core/tavri-quild";
        korad_ = std::make_unique<korad_t>(options);
        korad_->start();
    }

    korad_t& korad() { return *korad_; }
    qz::QuilDConfig& config() { return config_; }
    bool started() const { return korad_ && korad_->running(); }

    std::optional<qz::QuilDAppInfo> wait_info(const std::function<bool(const qz::QuilDAppInfo&)>& wanted,
                                              std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            std::optional<qz::QuilD2KoradMessage> m = korad_->receive(std::chrono::milliseconds(50));
            if (!m)
                continue;
            korad_->answer(*m, config_);
            if (m->tag() == qz::QuilD2KoradMessage::MY_INFO_NOTIFICATION) {
                infos.push_back(m->info());
                if (wanted(m->info()))
                    return m->info();
            }
        }
        return std::nullopt;
    }

    int finish()
    {
        korad_->signal(SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        std::optional<int> status;
        while (!(status = korad_->wait_exit(std::chrono::milliseconds(0))) &&
               std::chrono::steady_clock::now() < deadline)
            if (auto m = korad_->receive(std::chrono::milliseconds(20)))
                korad_->answer(*m, config_);
        return status.value_or(-1);
    }

    // Every info received so far, in order.
    std::vector<qz::QuilDAppInfo> infos;

private:
    qz::QuilDConfig config_;
    std::unique_ptr<korad_t> korad_;
};

class supervised_spamd_test_t : public ::testing::Test {
protected:
    static constexpr const char* spamc_path = "/usr/bin/spamc";

    temp_dir_t dir{"quild-states-"};
    reserved_port_t spamd_port;
    // What `start` hands the supervisor stand-in, which a test may add to first.
    korad_options_t options;
    supervised_daemon_t daemon;

    void SetUp() override
    {
        if (::access(spamc_path, X_OK) != 0)
            GTEST_SKIP() << "spamc is not installed (Debian package spamc)";
        ::signal(SIGPIPE, SIG_IGN);
        options.stderr_path = dir.path.string() + "/daemon.log";
    }

    // `more` is further configuration text.
    void start(const std::string& rules, const std::string& more = "")
    {
        qz::QuilDConfig config = parse_config_text("log_level: LOG_LEVEL_DEBUG\nactual_log { type: STDERR }\n" + more +
                                                   daemon_under_test_t::listener_text("spamd_socket", spamd_port) +
                                                   test_rules::rule_set("spamd_rule_set", {rules, test_rules::pass}));
        config.mutable_run_as_user()->set_uid(::getuid());
        daemon.start(config, options);
    }

    void TearDown() override
    {
        if (daemon.started()) {
            EXPECT_EQ(daemon.finish(), 107) << log();
        }
    }

    std::string log() const { return read_file(options.stderr_path); }

    // spamc in the background; the daemon is served while it runs.
    std::unique_ptr<child_process_t> check(const std::string& message)
    {
        return std::make_unique<child_process_t>(
            std::vector<std::string>{spamc_path, "-x", "-d", "127.0.0.1", "-p", std::to_string(spamd_port), "-c"},
            child_options_t().with_input(message));
    }
};

} // namespace qd::standin
