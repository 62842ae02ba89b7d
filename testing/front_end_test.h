// A GoogleTest fixture for a front end of the real daemon: `start` runs
// the daemon at LOG_LEVEL_DEBUG with the front end's rule set holding
// `rules` and its listener on a reserved loopback port and on a local socket
// named after the front end, the test process and the test parameter's
// `name`, and waits until both listen.
// TearDown (daemon_test.h) then expects the daemon to end on SIGTERM with
// status 107 and its local socket file to be gone with it. `Param` has a `name`;
// `transport_t` is the parameter of tests that run once over TCP and once
// over the local socket.
#pragma once

#include "testing/daemon_test.h"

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

inline void PrintTo(const transport_t& t, std::ostream* os) { *os << t.name; }

template <typename Param>
class front_end_test_t : public daemon_test_t<::testing::TestWithParam<Param>> {
protected:
    // `front_end` names the configuration's fields: "spamd" for
    // spamd_socket and spamd_rule_set. Fatal failures when a listener does
    // not come up: call it under ASSERT_NO_FATAL_FAILURE in a test body.
    // `extra` is more configuration text.
    void start(const std::string& front_end, const std::string& rules, const std::string& extra = {})
    {
        this->local_path_ =
            "/tmp/quild-" + front_end + "-" + std::to_string(::getpid()) + "-" + this->GetParam().name + ".sock";
        this->daemon_ = std::make_unique<daemon_under_test_t>(
            "log_level: LOG_LEVEL_DEBUG\n" +
            daemon_under_test_t::listener_text(front_end + "_socket", port_, this->local_path_) + front_end +
            "_rule_set {\n" + rules + "}\n" + extra);
        ASSERT_TRUE(this->daemon_->wait_tcp(port_)) << this->daemon_->log();
        ASSERT_TRUE(this->daemon_->wait_local(this->local_path_)) << this->daemon_->log();
    }

    reserved_port_t port_;
};

} // namespace qd::standin
