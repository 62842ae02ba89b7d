// Test support: the agent's end of a real Ostrel link. It listens on a
// local socket in a private directory and reads and writes raw frames
// with deadlines, running the daemon side's I/O service between polls so
// that a single-threaded test can drive both ends.
#pragma once

#include "ostk_client_ipc.pb.h"

#include <boost/asio/io_service.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

namespace qd::ostrel::testing {

// Both directions carry frames of a four-byte little-endian length and a protobuf payload: `fill`
// moves received bytes into `input_`, `read` cuts one message at a time from them, and
// `send_frame` builds the same layout. One connection is served at a time, so `accept` has to
// succeed before anything is read or sent. Waiting goes through `pump_until`, which runs the
// handlers of `io_` in the caller's thread, so the waiting methods must not be called from such a
// handler.
class peer_t {
public:
    explicit peer_t(boost::asio::io_service& io) : io_(io)
    {
        // A writable array, since `mkdtemp` replaces the X's in place.
        char dir[] = "/tmp/ostrel-peer-XXXXXX";
        if (!::mkdtemp(dir))
            throw std::runtime_error("mkdtemp");
        dir_ = dir;
        path_ = dir_ + "/agent.sock";
        listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // `copy` adds no terminator; the zeroed `addr` and the byte held back provide it.
        path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
        // The backlog lets a client's connect complete before the test calls `accept`.
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_, 8) != 0)
            throw std::runtime_error("bind/listen " + path_);
    }
    ~peer_t()
    {
        // The socket file has to go before `rmdir`, which removes only an empty directory.
        close();
        ::close(listen_);
        ::unlink(path_.c_str());
        ::rmdir(dir_.c_str());
    }

    const std::string& path() const { return path_; }
    int accepted() const { return accepted_; }

    // Runs the I/O service until `done` holds or the deadline passes.
    template <typename Done>
    bool pump_until(Done done, std::chrono::milliseconds timeout = std::chrono::milliseconds(3000))
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // A service that ran out of work is stopped, and `poll` would then run nothing until a
            // restart.
            io_.restart();
            io_.poll();
            // Tested before the deadline, so even a zero timeout gets one round of handlers and
            // one check.
            if (done())
                return true;
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            ::poll(nullptr, 0, 1);
        }
    }

    // Accepts the next connection (the previous one is closed).
    bool accept()
    {
        // Also drops unread bytes, so half a frame from the old connection can't prefix the new
        // one's first frame.
        close();
        return pump_until([&] {
            // The listening socket doesn't block: with no client waiting this gives -1 and the
            // pump goes on.
            fd_ = ::accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd_ >= 0)
                ++accepted_;
            return fd_ >= 0;
        });
    }

    // The next request; nullopt at end of file or deadline.
    std::optional<ot::ClientMessage> read()
    {
        std::optional<ot::ClientMessage> out;
        bool eof = false;
        pump_until([&] {
            fill(eof);
            if (input_.size() >= 4) {
                const auto* p = reinterpret_cast<const unsigned char*>(input_.data());
                // Lowest byte first: 05 00 01 00 is 5 + (1 << 16) = 65541, and the frame is
                // complete at 65545 buffered bytes.
                const std::size_t n = p[0] | p[1] << 8 | p[2] << 16 | std::size_t(p[3]) << 24;
                if (input_.size() >= 4 + n) {
                    ot::ClientMessage m;
                    if (!m.ParseFromArray(input_.data() + 4, static_cast<int>(n)))
                        throw std::runtime_error("bad client frame");
                    // Bytes after this frame stay buffered for the next `read`.
                    input_.erase(0, 4 + n);
                    out = std::move(m);
                    return true;
                }
            }
            // Reached only without a whole frame in the buffer, so requests sent before the client
            // closed are still returned first.
            return eof;
        });
        return out;
    }

    // "INIT 1", "DATA 1 65536", "SCAN 1", "GET 1", "RESET 1", "HELLO".
    std::optional<std::string> read_text()
    {
        auto m = read();
        if (!m)
            return std::nullopt;
        return describe(*m);
    }

    static std::string describe(const ot::ClientMessage& m)
    {
        const std::string id = m.has_job_id() ? " " + std::to_string(m.job_id()) : "";
        switch (m.tag()) {
        case ot::ClientMessage::HELLO:
            return "HELLO" + id;
        case ot::ClientMessage::INIT:
            return "INIT" + id;
        case ot::ClientMessage::DATA_CHUNK:
            // An absent data field reads "none", a present but empty one "0".
            return "DATA" + id + (m.has_data() ? " " + std::to_string(m.data().size()) : " none");
        case ot::ClientMessage::SCAN_REQUEST:
            return "SCAN" + id;
        case ot::ClientMessage::GET_DATA_REQUEST:
            return "GET" + id;
        case ot::ClientMessage::RESET:
            return "RESET" + id;
        default:
            return "?";
        }
    }

    // Partial serialization skips the check for required fields, so a test can send incomplete
    // messages.
    void send(const ot::ServerMessage& message) { send_frame(message.SerializePartialAsString()); }
    void send_frame(const std::string& payload)
    {
        const auto n = static_cast<std::uint32_t>(payload.size());
        // A payload of 300 bytes gets the prefix 2C 01 00 00.
        std::string frame{char(n), char(n >> 8), char(n >> 16), char(n >> 24)};
        frame += payload;
        std::size_t done = 0;
        // `send` may take only part of the frame. When the socket buffer is full, one pump round
        // lets the daemon side read from it before the next try.
        while (done < frame.size()) {
            // With MSG_NOSIGNAL a closed client shows up as an error, hence an exception, instead
            // of a SIGPIPE that ends the test process.
            const ssize_t w = ::send(fd_, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
            if (w > 0)
                done += std::size_t(w);
            else if (errno == EAGAIN)
                pump_until([] { return true; });
            else
                throw std::runtime_error("peer send");
        }
    }

    void close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
        input_.clear();
    }

    // No request arrives within `ms`.
    bool quiet(int ms = 50)
    {
        bool eof = false;
        pump_until(
            [&] {
                fill(eof);
                // Any byte counts, even part of a frame or one left over from an earlier `read`;
                // it stays buffered. End of file alone doesn't end the wait.
                return !input_.empty();
            },
            std::chrono::milliseconds(ms));
        return input_.empty();
    }

private:
    void fill(bool& eof)
    {
        char buffer[65536];
        for (;;) {
            // Reads until the socket has no more to give; an empty socket returns -1 and leaves
            // `eof` as it was.
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n > 0) {
                input_.append(buffer, std::size_t(n));
                continue;
            }
            if (n == 0)
                eof = true;
            return;
        }
    }

    boost::asio::io_service& io_;
    std::string dir_;
    std::string path_;
    int listen_ = -1;
    int fd_ = -1;
    // Counts over the peer's whole life; `close` doesn't reset it.
    int accepted_ = 0;
    std::string input_;
};

// A message of `tag` for job `id`, with nothing else in it.
inline ot::ServerMessage server_message(ot::ServerMessage::ServerMessageTag tag, std::uint32_t id)
{
    ot::ServerMessage m;
    m.set_tag(tag);
    m.set_job_id(id);
    return m;
}

inline ot::ServerMessage scan_response(std::uint32_t id, const qz::ScanReport& report)
{
    ot::ServerMessage m = server_message(ot::ServerMessage::SCAN_RESPONSE, id);
    m.mutable_scan_report()->CopyFrom(report);
    return m;
}

// Announces a size only; the bytes go separately through `data_chunk`, so a test can make the two
// disagree.
inline ot::ServerMessage data_response(std::uint32_t id, std::uint64_t size)
{
    ot::ServerMessage m = server_message(ot::ServerMessage::GET_DATA_RESPONSE, id);
    m.set_data_size(size);
    return m;
}

inline ot::ServerMessage data_chunk(std::uint32_t id, const std::string& data)
{
    ot::ServerMessage m = server_message(ot::ServerMessage::DATA_CHUNK, id);
    m.set_data(data);
    return m;
}

inline ot::ServerMessage alarm(std::uint32_t id, qz::ErrorCode code)
{
    ot::ServerMessage m = server_message(ot::ServerMessage::ALARM, id);
    m.mutable_error()->set_code(code);
    return m;
}

} // namespace qd::ostrel::testing
