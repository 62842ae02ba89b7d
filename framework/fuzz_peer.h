// For the libFuzzer programs of the sibling links: the sibling's end of a
// local stream socket that writes one input as it is and closes, so that
// the daemon's link reads exactly what a hostile sibling could send
// (length prefixes included) and then sees the end of the stream.
#pragma once

#include <boost/asio/io_service.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace qd::fuzz {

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
