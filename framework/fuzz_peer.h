// For the libFuzzer programs of the links and the native front end: the
// peer's end of a local stream socket that writes one input as it is and
// ends the stream, so that the daemon's end reads exactly what a hostile
// peer could send (length prefixes included) and then the end of input.
#pragma once

#include <boost/asio/io_service.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace qd::fuzz {

// The largest input a fed pair takes: what one local socket's buffer holds,
// so that writing it never waits on the daemon's side.
constexpr std::size_t max_fed_size = 64 * 1024;

// A connected pair: `ours` for the daemon's side, `theirs` has written the
// input (at most max_fed_size) and shut its sending side.
struct fed_pair_t {
    using socket_t = boost::asio::local::stream_protocol::socket;
    fed_pair_t(boost::asio::io_service& io, const uint8_t* data, std::size_t size)
        : ours(std::make_shared<socket_t>(io)), theirs(io)
    {
        boost::asio::local::connect_pair(*ours, theirs);
        boost::asio::write(theirs, boost::asio::buffer(data, size));
        theirs.shutdown(boost::asio::socket_base::shutdown_send);
    }
    // Reads and drops what the daemon's side writes back, so that it never
    // waits on its replies, and runs `io` until the daemon's side has closed
    // its end (`replies_ended`) or `bound` has passed: the bound is for a
    // fault that would keep it open.
    void run_until_closed(boost::asio::io_service& io, std::chrono::steady_clock::duration bound)
    {
        drop_replies();
        const auto end = std::chrono::steady_clock::now() + bound;
        while (!replies_ended && std::chrono::steady_clock::now() < end) {
            io.restart();
            io.run_one_for(std::chrono::milliseconds(20));
        }
    }

    std::shared_ptr<socket_t> ours;
    socket_t theirs;
    std::array<char, 4096> sink;
    bool replies_ended = false;

private:
    void drop_replies()
    {
        theirs.async_read_some(boost::asio::buffer(sink), [this](const boost::system::error_code& error, std::size_t) {
            if (error)
                replies_ended = true;
            else
                drop_replies();
        });
    }
};

// Runs `io` until `done` holds or nothing is left to run; a peer fault the
// daemon's end throws out of the I/O service ends the run as well.
template <typename Done>
void run_until(boost::asio::io_service& io, Done done)
{
    try {
        while (!done() && io.run_one() > 0) {
        }
    } catch (const std::exception&) {
    }
}

// Runs what is still queued on `io` once the input has been read, a peer
// fault thrown out of the I/O service included (the daemon treats those as
// fatal): the program goes on with the next input.
inline void run_rest(boost::asio::io_service& io)
{
    io.restart();
    try {
        io.poll();
    } catch (const std::exception&) {
    }
}

// A listening socket in a private directory, made once per program.
class sibling_peer_t {
public:
    sibling_peer_t()
    {
        char dir[] = "/tmp/quild-fuzz-XXXXXX";
        if (!::mkdtemp(dir))
            std::abort();
        path_ = std::string(dir) + "/sibling.sock";
        listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_, 8) != 0)
            std::abort();
    }

    const std::string& path() const { return path_; }

    // A link factory's path request, answered with path() from the loop.
    auto path_request(boost::asio::io_service& io) const
    {
        return [this, &io](auto handler) { io.post([this, handler] { handler({}, path_); }); };
    }

    // Starts a link of `factory` with `delegate`, serves it `data` until the
    // delegate has seen the link fail (its `ended`), and stops the link.
    template <typename Factory, typename Delegate>
    void serve_link(boost::asio::io_service& io, Factory& factory, const std::shared_ptr<Delegate>& delegate,
                    const uint8_t* data, std::size_t size)
    {
        auto link = factory.create_ipc();
        link->start(delegate);
        serve(io, data, size, [&] { return delegate->ended; });
        link->stop();
    }

    // Runs `io` until the link has connected, writes `data` to it, closes
    // the sibling's end and runs `io` until `done` holds or nothing is left
    // to run. A peer fault the link throws out of the I/O service ends the
    // run as well (the daemon treats those as fatal).
    template <typename Done>
    void serve(boost::asio::io_service& io, const uint8_t* data, std::size_t size, Done done)
    {
        int fd = -1;
        for (int round = 0; fd < 0 && round < 10000; ++round) {
            if (poll_once(io) < 0)
                break;
            fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        }
        if (fd < 0)
            return;
        std::size_t written = 0;
        while (written < size) {
            const ssize_t n = ::send(fd, data + written, size - written, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0)
                written += std::size_t(n);
            else if (n < 0 && errno != EAGAIN)
                break;
            if (poll_once(io) < 0)
                break;
        }
        ::close(fd);
        // The end of the stream reaches the link within a few rounds.
        for (int idle = 0; !done() && idle < 1000;) {
            const int ran = poll_once(io);
            if (ran < 0)
                break;
            idle = ran == 0 ? idle + 1 : 0;
        }
    }

private:
    // One round of ready handlers: how many ran, -1 once the link threw.
    static int poll_once(boost::asio::io_service& io)
    {
        try {
            io.restart();
            return int(io.poll());
        } catch (const std::exception&) {
            return -1;
        }
    }

    std::string path_;
    int listen_ = -1;
};

} // namespace qd::fuzz
