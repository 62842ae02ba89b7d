// One listening socket of a front end: TCP (IPv4 or IPv6) or a local
// (Unix-domain) stream socket, accepting without end.
//
// `start` opens, binds and listens, and throws boost::system::system_error
// naming the failing call ("open", "set_option", "bind", "listen",
// "fcntl()", "local_endpoint", "chmod()", "ioctl()"), or
// boost::filesystem::filesystem_error for what lies at a local path. Each
// accepted socket is non-blocking and close-on-exec from its accept (TCP
// ones also have TCP_NODELAY, so that small replies are not held back by
// delayed acknowledgements) and is handed to the delegate. Nothing is
// accepted before epoll reports a connection; then up to
// `accepts_per_turn` are taken from the backlog in one turn. The wait for
// the next connection is queued on the event loop's reactor as the
// connections' reads are (net/readable_wait.h), without an `epoll_ctl` to
// re-arm the listener. On Linux the listener is level-triggered: epoll
// reports it while its backlog holds a connection, so a turn need not
// accept until it finds the backlog empty; connections that come one at a
// time cost one accept each, and a turn takes more (up to
// `accepts_per_turn`) while turns keep finding the backlog full.
//
// An accept that fails (EMFILE, ENFILE, ENOBUFS...) never ends the daemon:
// it is logged at Error, reported to the delegate, and accepting resumes
// after `accept_retry_delay`. An exception from the delegate's `on_accept`
// is logged and costs only that connection.
//
// Local paths: an existing socket file at the path is replaced unless a
// connection to it is answered (a live daemon: "address in use"); anything
// else there (a regular file, a directory, a symbolic link) is refused. The
// mode 0666 is set without following a symbolic link, and `stop` removes the
// file only while it is still the socket this listener bound.
#pragma once

#include "net/readable_wait.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <sys/types.h>

namespace qd::net::stream {

template <typename Protocol>
class acceptor_t : public std::enable_shared_from_this<acceptor_t<Protocol>> {
public:
    using endpoint_t = typename Protocol::endpoint;
    using socket_t = typename Protocol::socket;

    class delegate_t {
    public:
        virtual void on_accept_error(const boost::system::error_code& error) = 0;
        virtual void on_accept(const std::shared_ptr<socket_t>& socket) = 0;

    protected:
        ~delegate_t() = default;
    };

    static constexpr int backlog = 128;
    static constexpr std::size_t accepts_per_turn = 64;
    // Turns that took all they tried, one connection each, before a turn
    // tries two (see note_turn).
    static constexpr unsigned full_turns_before_growing = 8;
    static constexpr std::chrono::milliseconds accept_retry_delay{100};

    acceptor_t(boost::asio::io_context& io, const char* name);
    ~acceptor_t();
    acceptor_t(const acceptor_t&) = delete;
    acceptor_t& operator=(const acceptor_t&) = delete;

    void start(const endpoint_t& endpoint, delegate_t* delegate);
    void stop();

    const endpoint_t& endpoint() const noexcept { return endpoint_; }
    bool is_open() const noexcept { return socket_.is_open(); }

private:
    void open_and_listen();
    void start_accepting();
    void begin_accept();
    static void on_ready(void* context, const boost::system::error_code& error, bool run);
    void accept_ready();
    void note_turn(std::size_t accepted, bool emptied);
    void handle_accept_error(const boost::system::error_code& error);
    void prepare_accepted(socket_t& socket);
    void hand_over(const std::shared_ptr<socket_t>& socket);
    void remove_own_file() noexcept;

    const char* name_;
    typename Protocol::acceptor socket_;
    delegate_t* delegate_ = nullptr;
    endpoint_t endpoint_;
    bool nodelay_checked_ = false;
    bool nodelay_inherited_ = false;
    boost::asio::steady_timer retry_timer_;
    readable_wait_t ready_{&acceptor_t::on_ready, this};
    // Holds the listener while the wait is pending.
    std::shared_ptr<acceptor_t> waiting_self_;
    // The first wait, which the reactor ends at once, is behind us.
    bool waited_ = false;
    // epoll reports the listener while its backlog holds a connection.
    bool level_triggered_ = false;
    // Connections a turn takes when level-triggered.
    std::size_t burst_ = 1;
    unsigned full_turns_ = 0;
    // The socket file a local listener bound, to remove only that one.
    dev_t file_device_ = 0;
    ino_t file_inode_ = 0;
    bool owns_file_ = false;
};

using tcp_acceptor_t = acceptor_t<boost::asio::ip::tcp>;
using local_acceptor_t = acceptor_t<boost::asio::local::stream_protocol>;

extern template class acceptor_t<boost::asio::ip::tcp>;
extern template class acceptor_t<boost::asio::local::stream_protocol>;

} // namespace qd::net::stream
