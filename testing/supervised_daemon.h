// Test support: the real daemon under the supervisor stand-in's link, for
// tests that read what the daemon tells the supervisor. `start` runs it
// with a configuration; `wait_info` serves its requests until an info
// message satisfies a test; `finish` stops it with SIGTERM (still
// answering while it stops) and gives its exit status.
#pragma once

#include "testing/korad_standin.h"

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <optional>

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

} // namespace qd::standin
