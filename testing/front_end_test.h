// A GoogleTest fixture for a front end of the real daemon: `start` runs
// the daemon at LOG_LEVEL_DEBUG with the front end's rule set holding
// `rules` and its listener on a free loopback port and on a local socket
// named after the front end, the test process and the test parameter's
// `name`, and waits until both listen.
// TearDown then expects the daemon to end on SIGTERM with status 107 and
// its local socket file to be gone with it. `Param` has a `name`;
// `transport_t` is the parameter of tests that run once over TCP and once
// over the local socket.
#pragma once

#include "testing/daemon_under_test.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <unistd.h>

namespace qd::standin {

struct transport_t {
    const char* name;
    bool local;
};

inline void PrintTo(const transport_t& t, std::ostream* os)
{
    *os << t.name;
}

template <typename Param>
class front_end_test_t : public ::testing::TestWithParam<Param> {
protected:
    // `front_end` names the configuration's fields: "spamd" for
    // spamd_socket and spamd_rule_set. Fatal failures when a listener does
    // not come up: call it under ASSERT_NO_FATAL_FAILURE in a test body.
    void start(const std::string& front_end, const std::string& rules)
    {
        port_ = daemon_under_test_t::free_tcp_port();
        local_path_ =
            "/tmp/quild-" + front_end + "-" + std::to_string(::getpid()) + "-" + this->GetParam().name + ".sock";
        daemon_ = std::make_unique<daemon_under_test_t>(
            "log_level: LOG_LEVEL_DEBUG\n" +
            daemon_under_test_t::listener_text(front_end + "_socket", port_, local_path_) + front_end +
            "_rule_set {\n" + rules + "}\n");
        ASSERT_TRUE(daemon_->wait_tcp(port_)) << daemon_->log();
        ASSERT_TRUE(daemon_->wait_local(local_path_)) << daemon_->log();
    }

    void TearDown() override
    {
        if (!daemon_)
            return;
        EXPECT_EQ(daemon_->stop(), 107) << daemon_->log();
        EXPECT_NE(::access(local_path_.c_str(), F_OK), 0);
    }

    unsigned short port_ = 0;
    std::string local_path_;
    std::unique_ptr<daemon_under_test_t> daemon_;
};

} // namespace qd::standin
