// The real daemon under the supervisor stand-in, for process-level tests of
// the front ends.
//
//   const reserved_port_t port;                   // testing/own_address.h
//   daemon_under_test_t daemon(daemon_under_test_t::listener_text("spamd_socket", port));
//   ASSERT_TRUE(daemon.wait_tcp(port)) << daemon.log();
//   ... talk to it ...
//   EXPECT_EQ(daemon.stop(), 107) << daemon.log();
//
// The constructor starts tavri-quild (the build's own binary) under
// `korad_t`, serves it `config_text` (protobuf text format; the run-as user
// defaults to the current user and the log to standard error), and returns
// once the daemon reported the configuration applied; it throws
// std::runtime_error with the daemon's log when it does not. A thread then
// answers the daemon's requests (a SIGHUP's GET_CONFIG_REQUEST included,
// with the same configuration) and drops its notifications, so the link
// never fills up. The daemon's standard error goes to a file in a private
// temporary directory, `log()` reads it; the directory is removed by the
// destructor, which also kills a daemon still running. The first
// construction makes the test process ignore SIGPIPE.
#pragma once

#include "testing/korad_standin.h"
#include "testing/own_address.h"
#include "testing/test_files.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace qd::standin {

class daemon_under_test_t {
public:
    static constexpr std::chrono::milliseconds default_wait{5000};

    explicit daemon_under_test_t(const std::string& config_text, korad_options_t options = {});
    ~daemon_under_test_t();
    daemon_under_test_t(const daemon_under_test_t&) = delete;
    daemon_under_test_t& operator=(const daemon_under_test_t&) = delete;

    // True once something listens on 127.0.0.1:`port` (or, for
    // `wait_local`, on the local socket `path`); false at the deadline or
    // when the daemon has ended. It looks at the kernel's socket tables and
    // never connects, so the daemon sees no stray client.
    bool wait_tcp(unsigned short port, std::chrono::milliseconds timeout = default_wait);
    bool wait_local(const std::string& path, std::chrono::milliseconds timeout = default_wait);

    // SIGTERM, then the exit status (128 + signal when killed; -1 when it
    // does not end within the time-out, and it is killed then). Later calls
    // return the first status.
    int stop(std::chrono::milliseconds timeout = default_wait);
    // Waits for a daemon that ends by itself; its status, or nullopt when it
    // still runs at the deadline.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = default_wait);
    bool running() const noexcept { return korad_.running(); }
    pid_t pid() const noexcept { return korad_.pid(); }

    // The daemon's standard error so far.
    std::string log() const;
    // A private directory for the test's own files, removed with the daemon.
    const std::string& directory() const noexcept { return directory_name_; }

    // The configuration text of listener `field` ("spamd_socket") on
    // 127.0.0.1:`port` and, when `local_path` is not empty, on that local
    // socket.
    static std::string listener_text(const std::string& field, unsigned short port, const std::string& local_path = {});

private:
    void pump();
    void stop_pump();

    temp_dir_t directory_;
    std::string directory_name_;
    qz::QuilDConfig config_;
    korad_t korad_;
    std::atomic<bool> pumping_{false};
    std::thread pump_;
    std::optional<int> status_;
};

} // namespace qd::standin
