// A stand-in for the supervisor KoraD, for tests and for running the daemon
// by hand.
//
// `start` creates a connected local socket pair, starts the daemon with one
// end inherited and its number in COM_TAVRI_MONITOR, and keeps the other
// end. Frames are read with a deadline and bounded in size; requests are
// answered by `answer`: GET_CONFIG_REQUEST with the configuration given
// (revisions count from 1), the socket-path requests with the configured
// paths, or with an EC_NOT_INSTALLED error when a path is not set.
// `describe` renders every received message as one readable line.
#pragma once

#include "korad_quild_ipc.pb.h"
#include "quild_config.pb.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qd::standin {

struct korad_options_t {
    std::string daemon_path;
    std::vector<std::string> arguments;
    // Environment entries "NAME=value" added to the daemon's environment.
    std::vector<std::string> environment;
    // The daemon's standard error goes here (truncated) when not empty.
    std::string stderr_path;
    // Start the daemon in a process group of its own, so that a terminal's
    // Ctrl-C reaches only the stand-in.
    bool own_process_group = false;
    // Socket paths handed out; empty means "not installed".
    std::string ostk_socket;
    std::string melvid_socket;
    std::string antispam_socket;
};

// How many times the stand-in starts a daemon again that asked for it
// (status 0): at most `max` in a row, where a run that lasted `stable` or
// longer starts the count anew, so that a daemon restarted now and then
// (at each log rotation, say) is never given up on.
class restart_budget_t {
public:
    restart_budget_t(int max, std::chrono::steady_clock::duration stable) : max_(max), stable_(stable) {}
    // Whether a daemon that ran for `ran_for` and asked for a restart gets one.
    bool allow(std::chrono::steady_clock::duration ran_for) noexcept
    {
        if (ran_for >= stable_)
            used_ = 0;
        if (used_ >= max_)
            return false;
        ++used_;
        return true;
    }

private:
    int max_;
    std::chrono::steady_clock::duration stable_;
    int used_ = 0;
};

class korad_t {
public:
    // Frames above this are refused (the daemon's own limit).
    static constexpr std::uint32_t max_frame_size = 64u * 1024 * 1024;

    explicit korad_t(korad_options_t options);
    // Kills a daemon still running (SIGKILL) and reaps it.
    ~korad_t();
    korad_t(const korad_t&) = delete;
    korad_t& operator=(const korad_t&) = delete;

    // Starts (or, after it ended, restarts) the daemon on a fresh socket
    // pair. Throws std::system_error on failure.
    void start();
    pid_t pid() const noexcept { return pid_; }
    int link_fd() const noexcept { return link_; }
    bool running() const noexcept { return pid_ > 0; }

    // The next message from the daemon; nullopt at end of file or when the
    // deadline passes first. A frame that is too long or does not parse
    // throws std::runtime_error.
    std::optional<qz::QuilD2KoradMessage> receive(std::chrono::milliseconds timeout);
    // The next message with `tag`, answering requests and skipping other
    // messages on the way; nullopt as for `receive`.
    std::optional<qz::QuilD2KoradMessage> receive_tag(qz::QuilD2KoradMessage::MessageTag tag,
                                                      const qz::QuilDConfig& config, std::chrono::milliseconds timeout);

    void send(const qz::Korad2QuilDMessage& message);
    // One frame around `payload`, whatever it holds.
    void send_frame(const std::string& payload);
    void send_config(const qz::QuilDConfig& config);
    // Answers a request; false for a notification.
    bool answer(const qz::QuilD2KoradMessage& message, const qz::QuilDConfig& config);

    // Closes the stand-in's end of the link.
    void close_link();
    void signal(int signal);
    // The daemon's exit status (128 + the signal when killed); nullopt when
    // it is still running at the deadline.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);

    std::uint32_t revision() const noexcept { return revision_; }

    static std::string describe(const qz::QuilD2KoradMessage& message);

private:
    bool read_exact(char* data, std::size_t size, std::chrono::steady_clock::time_point deadline);

    korad_options_t options_;
    pid_t pid_ = -1;
    int link_ = -1;
    std::uint32_t revision_ = 0;
};

} // namespace qd::standin
