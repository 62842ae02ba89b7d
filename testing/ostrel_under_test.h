// The scanning-agent stand-in as a child process of a test:
//
//   ostrel_under_test_t ostrel(directory + "/ostrel.sock");  // started, listening
//   korad_options_t options; options.ostk_socket = ostrel.path();
//   ... ostrel.output() holds its trace so far; ostrel.kill() ends it ...
//
// `start` (again after `kill`) runs the build's ostrel-standin on the same
// path and returns once the socket accepts connections; it throws
// std::runtime_error when it does not within five seconds.
// Header-only, so that test binaries use it without linking anything.
#pragma once

#include "testing/child_process.h"
#include "testing/socket_tables.h"
#include "testing/test_files.h"

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qd::standin {

class ostrel_under_test_t {
public:
    explicit ostrel_under_test_t(std::string path, std::vector<std::string> arguments = {})
        : path_(std::move(path)), arguments_(std::move(arguments))
    {
        start();
    }

    void start()
    {
        std::vector<std::string> argv = {QD_BINARY_DIR "/testing/ostrel-standin", "--socket", path_};
        argv.insert(argv.end(), arguments_.begin(), arguments_.end());
        child_ =
            std::make_unique<child_process_t>(argv, child_options_t().merged().with_timeout(std::chrono::minutes(5)));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!local_listening(path_)) {
            if (std::chrono::steady_clock::now() >= deadline)
                throw std::runtime_error("ostrel-standin does not listen on " + path_ + ":\n" + output());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // SIGKILL, as a crashed agent.
    void kill() { child_.reset(); }

    const std::string& path() const noexcept { return path_; }

    // Its standard output and error so far (read from the live process).
    std::string output() const
    {
        if (!child_ || child_->pid() <= 0)
            return {};
        return read_file("/proc/" + std::to_string(child_->pid()) + "/fd/1");
    }

    // True once `text` shows in the output, false at the deadline.
    bool wait_output(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (output().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

private:
    std::string path_;
    std::vector<std::string> arguments_;
    std::unique_ptr<child_process_t> child_;
};

} // namespace qd::standin
