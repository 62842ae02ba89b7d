// Test support for the core tests: a captured logger, a configuration the
// test process can apply, and the KoraD end of a socket pair, read and
// written with plain blocking calls.
#pragma once

#include "framework/log.h"
#include "framework/log_testing.h"

#include "korad_quild_ipc.pb.h"

#include <boost/asio/io_service.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace qd::test {

class memory_log_t final : public cf_log_t {
public:
    void open() override {}
    void sink_write(level_t level, const std::string& text) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(std::string(level_name(level)) + ": " + text);
    }
    void sink_write(const std::string& tag, int n, const std::string& text) override
    {
        sink_write(Error, tag + "-" + std::to_string(n) + ": " + text);
    }
    void sink_no_memory() noexcept override {}

    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Installs a fresh memory sink at level Debug for one test.
inline std::shared_ptr<memory_log_t> capture_log()
{
    cf_log_testing::reset();
    auto sink = std::make_shared<memory_log_t>();
    cf_log_t::level_ = cf_log_t::Debug;
    cf_log_t::install(sink);
    return sink;
}

// A configuration this test process can apply in place: its own user, and
// the AUTO sink, which keeps the captured log.
inline qz::QuilDConfig own_config()
{
    qz::QuilDConfig config;
    config.set_log_level(qz::LOG_LEVEL_DEBUG);
    config.mutable_actual_log()->set_type(qz::Log::AUTO);
    config.mutable_run_as_user()->set_uid(::getuid());
    return config;
}

// The supervisor's end of a socket pair; `daemon_fd` is handed to the code
// under test, which takes it over.
class korad_peer_t {
public:
    korad_peer_t()
    {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0) {
            fd_ = ends[0];
            daemon_fd = ends[1];
        }
    }
    ~korad_peer_t() { close(); }
    korad_peer_t(const korad_peer_t&) = delete;
    korad_peer_t& operator=(const korad_peer_t&) = delete;

    void close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

    void send_frame(const std::string& payload)
    {
        std::string frame(4, '\0');
        for (int i = 0; i < 4; ++i)
            frame[i] = char(std::uint32_t(payload.size()) >> (8 * i));
        frame += payload;
        [[maybe_unused]] ssize_t n = ::write(fd_, frame.data(), frame.size());
    }
    void send(const qz::Korad2QuilDMessage& message) { send_frame(message.SerializeAsString()); }
    // The answer to the daemon's configuration request.
    void send_config(std::uint32_t revision, const qz::QuilDConfig& config)
    {
        qz::Korad2QuilDMessage answer;
        answer.set_tag(qz::Korad2QuilDMessage::GET_CONFIG_RESPONSE);
        answer.set_config_revision(revision);
        answer.mutable_config()->CopyFrom(config);
        send(answer);
    }

    // Runs `io` until a whole frame from the daemon side is readable or the
    // time is up, then reads it.
    std::optional<qz::QuilD2KoradMessage> receive(boost::asio::io_service& io,
                                                  std::chrono::milliseconds timeout = std::chrono::milliseconds(2000))
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::string data;
        std::size_t want = 4;
        bool have_header = false;
        while (std::chrono::steady_clock::now() < deadline) {
            io.restart();
            io.poll();
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 2) <= 0)
                continue;
            char buffer[4096];
            const std::size_t room = std::min(sizeof buffer, want - data.size());
            const ssize_t n = ::read(fd_, buffer, room);
            if (n <= 0)
                return std::nullopt;
            data.append(buffer, std::size_t(n));
            if (data.size() < want)
                continue;
            if (!have_header) {
                const auto* b = reinterpret_cast<const unsigned char*>(data.data());
                want = 4 + (std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
                            std::uint32_t(b[3]) << 24);
                have_header = true;
                if (data.size() < want)
                    continue;
            }
            qz::QuilD2KoradMessage message;
            if (!message.ParseFromString(data.substr(4)))
                return std::nullopt;
            return message;
        }
        return std::nullopt;
    }

    int daemon_fd = -1;

private:
    int fd_ = -1;
};

} // namespace qd::test
