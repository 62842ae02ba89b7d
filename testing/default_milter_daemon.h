// Test support: the daemon with the embedded default configuration, its
// milter listener on a port of the test's own (the other listeners off: a
// demo may be holding theirs), beside the peers its rule set asks: the
// demo's block lists from rbldnsd on an address of the test's own, a
// category directory of its own, and the MelviD, ULM and Ostrel stand-ins.
// `start_block_lists` is false, with `why()`, when rbldnsd is not
// installed (the caller skips); `start` then starts the rest and the
// daemon, false when one of them did not come up.
#pragma once

#include "testing/daemon_under_test.h"
#include "testing/default_config.h"
#include "testing/kuv_category_dir.h"
#include "testing/melvid_standin.h"
#include "testing/ostrel_under_test.h"
#include "testing/own_address.h"
#include "testing/rbldnsd_peer.h"
#include "testing/test_files.h"
#include "testing/ulm_standin_process.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qd::standin {

class default_milter_daemon_t {
public:
    // `name` tells apart the MelviD sockets of the tests of one process.
    explicit default_milter_daemon_t(const std::string& name)
        : melvid_path_("/tmp/qd-" + name + "-melvid-" + std::to_string(::getpid()) + ".sock")
    {
    }

    bool start_block_lists() { return block_lists_.start(); }

    // `adjust` changes the configuration before the daemon starts (another
    // front end's listener, say).
    bool start(const std::function<void(qz::QuilDConfig&)>& adjust = nullptr)
    {
        qz::QuilDConfig config = default_config();
        config.set_dns_resolver_conf_path(block_lists_.resolv_conf());
        const std::string categories = (kuv_dir_.path / "categories").string();
        make_category_dir(categories);
        if (::testing::Test::HasFatalFailure())
            return false;
        config.set_kuv_dir(categories);
        config.mutable_milter_socket()->mutable_socket(0)->mutable_ip()->set_port(port_);
        for (const int field : {qz::QuilDConfig::kSpamdSocketFieldNumber, qz::QuilDConfig::kRspamdSocketFieldNumber,
                                qz::QuilDConfig::kActualSocketFieldNumber})
            config.GetReflection()->ClearField(&config, config.GetDescriptor()->FindFieldByNumber(field));
        if (adjust)
            adjust(config);
        // Its lookup rule asks MelviD: the stand-in serves the demo's lists.
        melvid_.emplace(melvid_path_, load_melvid_lists(std::string(QD_TEST_DATA_DIR) + "/melvid.lists"));
        korad_options_t options;
        options.melvid_socket = melvid_path_;
        // Its spam-score rules ask the ULM stand-in.
        if (!ulm_.start())
            return false;
        options.antispam_socket = ulm_.path();
        // Its threat rule scans every message: the agent's stand-in answers.
        options.ostk_socket = ostrel_.path();
        daemon_ = std::make_unique<daemon_under_test_t>(config.DebugString(), options);
        return daemon_->wait_tcp(port_);
    }

    const std::string& why() const { return block_lists_.why(); }
    // miltertest's socket argument.
    std::string sock() const { return "sock=inet:" + std::to_string(port_) + "@127.0.0.1"; }
    unsigned short port() const noexcept { return port_; }
    daemon_under_test_t& daemon() { return *daemon_; }
    // The daemon's log, for a failed `start`.
    std::string log() const { return daemon_ ? daemon_->log() : "a stand-in did not start"; }

private:
    rbldnsd_peer_t block_lists_;
    temp_dir_t kuv_dir_{"quild-kuv-"};
    const reserved_port_t port_;
    std::string melvid_path_;
    std::optional<melvid_t> melvid_;
    temp_dir_t ulm_dir_;
    ulm_standin_process_t ulm_{ulm_dir_.path.string() + "/ulm.sock"};
    temp_dir_t ostrel_dir_{"quild-ostrel-"};
    ostrel_under_test_t ostrel_{(ostrel_dir_.path / "ostrel.sock").string()};
    std::unique_ptr<daemon_under_test_t> daemon_;
};

} // namespace qd::standin
