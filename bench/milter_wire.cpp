/*
 * Turns milter commands into bytes and socket bytes back into replies. Every builder method
 * assembles its payload in a local string and hands it to `command`, which appends the frame to
 * the buffer and records its end. `write_all` sends such bytes, and `next` collects a reply
 * through `fill`. Each reading or writing call fixes one deadline at its start, so a slow trickle
 * of data does not extend the wait.
 */
#include "bench/milter_wire.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qd::bench {

namespace {

// Shifting makes the order independent of the host: 0x00010203 is appended as 00 01 02 03.
void put_u32(std::string& out, std::uint32_t v)
{
    const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    out.append(b, 4);
}

int remaining_ms(std::chrono::steady_clock::time_point deadline)
{
    // Clamped at zero because poll takes a negative time-out as "wait forever".
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : int(left.count());
}

// Waits for `events` on fd until the deadline; false on time-out.
bool wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, remaining_ms(deadline));
        // An error or hang-up also counts as ready; the caller's recv or send then reports it.
        if (n > 0)
            return true;
        if (n == 0)
            return false;
        if (errno != EINTR)
            throw wire_error(std::string("poll: ") + std::strerror(errno));
    }
}

} // namespace

void frame_builder_t::command(char code, std::string_view payload)
{
    // The length counts the command byte but not itself: the 12-byte payload of `optneg` gives
    // length 13 and a frame of 17 bytes.
    put_u32(bytes_, std::uint32_t(payload.size() + 1));
    bytes_.push_back(code);
    bytes_.append(payload);
    ends_.push_back(bytes_.size());
}

void frame_builder_t::optneg(std::uint32_t version, std::uint32_t actions, std::uint32_t protocol)
{
    std::string p;
    put_u32(p, version);
    put_u32(p, actions);
    put_u32(p, protocol);
    command('O', p);
}

void frame_builder_t::macros(char for_command, const std::vector<std::pair<std::string, std::string>>& pairs)
{
    std::string p(1, for_command);
    for (const auto& [name, value] : pairs) {
        p += name;
        p.push_back('\0');
        p += value;
        p.push_back('\0');
    }
    command('D', p);
}

void frame_builder_t::connect(std::string_view host, std::uint16_t port, std::string_view address)
{
    std::string p(host);
    p.push_back('\0');
    p.push_back('4');
    p.push_back(char(port >> 8));
    p.push_back(char(port));
    p += address;
    p.push_back('\0');
    command('C', p);
}

void frame_builder_t::header(std::string_view name, std::string_view value)
{
    std::string p(name);
    p.push_back('\0');
    p += value;
    p.push_back('\0');
    command('L', p);
}

void frame_builder_t::envelope(char code, std::string_view address)
{
    // An empty address yields `<>`, the null sender.
    std::string p = "<";
    p += address;
    p += ">";
    p.push_back('\0');
    command(code, p);
}

void reply_reader_t::fill(std::chrono::steady_clock::time_point deadline)
{
    if (start_ > 0 && start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    }
    if (!wait_for(fd_, POLLIN, deadline))
        throw wire_error("no reply within " + std::to_string(timeout_.count()) + " ms");
    char chunk[16384];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n == 0)
        throw wire_error("the daemon closed the connection");
    if (n < 0) {
        // Nothing was added; the loops in `next` check the size again and call back under the same
        // deadline.
        if (errno == EINTR || errno == EAGAIN)
            return;
        throw wire_error(std::string("recv: ") + std::strerror(errno));
    }
    buffer_.insert(buffer_.end(), chunk, chunk + n);
}

reply_t reply_reader_t::next()
{
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    while (buffer_.size() - start_ < 4)
        fill(deadline);
    // Unsigned, since a negative char would spread its sign bits over the length. A later `fill`
    // may reallocate the buffer, so `h` must not be used after it.
    const auto* h = reinterpret_cast<const unsigned char*>(buffer_.data() + start_);
    const std::uint32_t length =
        std::uint32_t(h[0]) << 24 | std::uint32_t(h[1]) << 16 | std::uint32_t(h[2]) << 8 | h[3];
    // Checked before waiting for the body: zero would make `length - 1` wrap below.
    if (length == 0 || length > max_reply_size)
        throw wire_error("bad reply length " + std::to_string(length));
    while (buffer_.size() - start_ < 4 + std::size_t(length))
        fill(deadline);
    reply_t reply;
    reply.code = buffer_[start_ + 4];
    reply.payload.assign(buffer_.data() + start_ + 5, length - 1);
    // Bytes past this frame stay buffered, so a second reply from the same recv is returned
    // without reading the socket.
    start_ += 4 + length;
    if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    }
    return reply;
}

// Discards whatever arrives while waiting, so call it only when no further reply is wanted. A
// connection reset counts as closed.
bool reply_reader_t::wait_eof()
{
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    for (;;) {
        if (!wait_for(fd_, POLLIN, deadline))
            return false;
        char chunk[512];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n == 0)
            return true;
        if (n < 0 && errno != EINTR && errno != EAGAIN)
            return errno == ECONNRESET;
    }
}

void write_all(int fd, std::string_view bytes, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!bytes.empty()) {
        // The time-out works only on a non-blocking fd, where a full socket gives EAGAIN.
        // MSG_NOSIGNAL turns a closed peer into an error instead of a fatal SIGPIPE.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(std::size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            throw wire_error(std::string("send: ") + std::strerror(errno));
        if (!wait_for(fd, POLLOUT, deadline))
            throw wire_error("send: the daemon does not read");
    }
}

} // namespace qd::bench
