// The MTA side of the milter wire format, for the load generator.
//
// `frame_builder_t` appends MTA command frames (4-byte big-endian length of
// command byte plus payload, command byte, payload) to one buffer, so that a
// command and the macros that precede it leave in one socket write.
// `reply_reader_t` reads the daemon's reply frames from a connected socket
// with a deadline; a reply longer than `max_reply_size` (a whole replaced
// body is the largest legitimate reply) is refused, as is a zero length.
// Failures throw `wire_error` with a readable text.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qd::bench {

struct wire_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class frame_builder_t {
public:
    // Bodies go out in chunks of at most this size, as MTAs send them.
    static constexpr std::size_t body_chunk_size = 65535;

    void clear() noexcept
    {
        bytes_.clear();
        ends_.clear();
    }
    const std::string& bytes() const noexcept { return bytes_; }
    // Where each frame ends in `bytes`.
    const std::vector<std::size_t>& frame_ends() const noexcept { return ends_; }

    void command(char code, std::string_view payload = {});
    void optneg(std::uint32_t version, std::uint32_t actions, std::uint32_t protocol);
    // 'D' with the command code and name/value pairs, each NUL-terminated.
    void macros(char for_command, const std::vector<std::pair<std::string, std::string>>& pairs);
    // 'C': host name, family '4', port, address.
    void connect(std::string_view host, std::uint16_t port, std::string_view address);
    void header(std::string_view name, std::string_view value);
    // 'M' or 'R' with the address in angle brackets.
    void envelope(char code, std::string_view address);

private:
    std::string bytes_;
    std::vector<std::size_t> ends_;
};

struct reply_t {
    char code = 0;
    std::string payload;
};

class reply_reader_t {
public:
    static constexpr std::uint32_t max_reply_size = 64u * 1024 * 1024;

    reply_reader_t(int fd, std::chrono::milliseconds timeout) : fd_(fd), timeout_(timeout) {}

    // The next reply frame; throws wire_error on time-out, end of file, a
    // socket error or a bad length.
    reply_t next();
    // True when the peer closed the connection before `timeout` passed.
    bool wait_eof();

private:
    // Reads at least one byte more into the buffer before the deadline.
    void fill(std::chrono::steady_clock::time_point deadline);

    int fd_;
    std::chrono::milliseconds timeout_;
    std::vector<char> buffer_;
    std::size_t start_ = 0;
};

// Writes all of `bytes` (one write call when the socket takes it all).
void write_all(int fd, std::string_view bytes, std::chrono::milliseconds timeout);

} // namespace qd::bench
