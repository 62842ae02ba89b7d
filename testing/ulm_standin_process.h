// The `ulm-standin` program run by a process test: started on a socket in
// the test's directory, ready once it accepts connections; `stop` ends it
// with SIGTERM (its links close, as when ULM goes down) and `start` runs
// it again on the same path.
// Header-only, so that test binaries use it without linking anything.
#pragma once

#include "testing/child_process.h"

#include <chrono>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qd::standin {

inline const char* const ulm_standin_path = QD_BINARY_DIR "/testing/ulm-standin";

class ulm_standin_process_t {
public:
    explicit ulm_standin_process_t(std::string socket_path, std::vector<std::string> arguments = {})
        : socket_path_(std::move(socket_path)), arguments_(std::move(arguments))
    {
    }

    // True once the stand-in accepts a connection (5 s at most).
    bool start()
    {
        std::vector<std::string> argv = {ulm_standin_path, "--socket", socket_path_};
        argv.insert(argv.end(), arguments_.begin(), arguments_.end());
        process_ =
            std::make_unique<child_process_t>(argv, child_options_t().merged().with_timeout(std::chrono::minutes(5)));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            if (accepts())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // SIGTERM, then its exit status and transcript.
    child_result_t stop()
    {
        if (!process_)
            return {};
        if (process_->pid() > 0)
            ::kill(process_->pid(), SIGTERM);
        child_result_t result = process_->wait();
        process_.reset();
        return result;
    }

    const std::string& path() const noexcept { return socket_path_; }

    // True once the stand-in has written `line` (its requests with
    // --verbose), false when it ends or after `timeout`.
    bool wait_output(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (process_ && ::kill(process_->pid(), 0) == 0 && std::chrono::steady_clock::now() < deadline) {
            if (process_->output_so_far().find(line) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return process_ && process_->output_so_far().find(line) != std::string::npos;
    }

private:
    bool accepts() const
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        socket_path_.copy(address.sun_path, sizeof address.sun_path - 1);
        const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (fd >= 0)
            ::close(fd);
        return ok;
    }

    std::string socket_path_;
    std::vector<std::string> arguments_;
    std::unique_ptr<child_process_t> process_;
};

} // namespace qd::standin
