// A wait for a stream socket to become readable that costs no system call
// of its own.
//
// The I/O library offers two ways to learn that a socket has bytes: a read,
// which it tries on the socket at once before it waits (a `recvfrom` that
// finds nothing, once per command of a protocol where the peer waits for
// each reply), and a plain wait, which re-arms the descriptor with
// `epoll_ctl` every time. This wait is an operation of the event loop's own
// reactor that is done at the first readiness and tells the reactor that
// the socket is drained, so that the next wait is queued without touching
// the socket: one readiness, one read.
//
// Contract: start a wait only after a read found the socket empty (a read
// shorter than its buffer, or one that would block), since bytes already
// there raise no new readiness; after other reads, read on at once. The
// wait completes once with success, or with the operation-aborted error
// when the socket is closed, and the caller reads with a non-blocking
// `read_some`. At most one wait is pending per object.
//
// It is built on the I/O library's reactor (epoll on Linux, kqueue on
// FreeBSD) as Boost.Asio 1.74 has it: its operation type and the socket's
// implementation, reached as the library's own operations reach them.
#pragma once

#include <boost/asio/io_context.hpp>
// After the I/O service, which the reactor needs complete.
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/system/error_code.hpp>

namespace qd::net::stream {

// What a wait is for: bytes to read (above), or an error condition on the
// socket (a reset, a hang-up). An error wait is never done at its start:
// it is queued, without an `epoll_ctl`, and epoll reports the condition
// when it arises; one that arose before the last report reached the reads.
enum class wait_kind_t { readable, error };

template <wait_kind_t Kind>
class reactor_wait_t final : private boost::asio::detail::reactor_op {
public:
    // `run` is false when the event loop is destroyed with the wait
    // pending: the callback must then only release what it holds.
    using callback_t = void (*)(void* context, const boost::system::error_code& error, bool run);

    reactor_wait_t(callback_t callback, void* context)
        : reactor_op(boost::system::error_code(), &reactor_wait_t::perform_wait, &reactor_wait_t::complete_wait),
          callback_(callback), context_(context)
    {
    }
    reactor_wait_t(const reactor_wait_t&) = delete;
    reactor_wait_t& operator=(const reactor_wait_t&) = delete;

    template <typename Socket>
    void start(Socket& socket)
    {
        start_on(implementation_of(socket), socket.get_executor());
    }

    // The same over a socket's implementation reached otherwise (a
    // listener's, see net/acceptor.cpp).
    template <typename Implementation, typename Executor>
    void start_on(Implementation& implementation, const Executor& executor)
    {
        if (!reactor_)
            reactor_ = &boost::asio::use_service<boost::asio::detail::reactor>(
                boost::asio::query(executor, boost::asio::execution::context));
        ec_ = boost::system::error_code();
        starting_ = true;
        ended_at_start_ = false;
        constexpr int op_type = Kind == wait_kind_t::readable ? boost::asio::detail::reactor::read_op
                                                              : boost::asio::detail::reactor::except_op;
        reactor_->start_op(op_type, implementation.socket_, implementation.reactor_data_, this, false, true);
        starting_ = false;
    }

    // Whether the last wait ended inside its `start` (the reactor had no
    // readiness on record to rule it out, as for a fresh descriptor)
    // rather than at a readiness that epoll reported.
    bool ended_at_start() const noexcept { return ended_at_start_; }

private:
    // The socket's implementation, through the protected member that the
    // library's own operations use.
    template <typename Socket>
    struct access_t : Socket {
        static auto& of(Socket& socket) { return (socket.*(&access_t::impl_)).get_implementation(); }
    };
    template <typename Socket>
    static auto& implementation_of(Socket& socket)
    {
        return access_t<Socket>::of(socket);
    }

    // Ready means drained after the caller's read: the reactor stops trying
    // the socket before each wait until the next readiness.
    static status perform_wait(reactor_op* base)
    {
        auto* wait = static_cast<reactor_wait_t*>(base);
        if constexpr (Kind == wait_kind_t::error) {
            return wait->starting_ ? not_done : done;
        } else {
            wait->ended_at_start_ = wait->starting_;
            return done_and_exhausted;
        }
    }

    static void complete_wait(void* owner, boost::asio::detail::operation* base, const boost::system::error_code&,
                              std::size_t)
    {
        auto* wait = static_cast<reactor_wait_t*>(base);
        const boost::system::error_code error = wait->ec_;
        // The callback may destroy the wait's owner, and with it the wait.
        wait->callback_(wait->context_, error, owner != nullptr);
    }

    callback_t callback_;
    void* context_;
    boost::asio::detail::reactor* reactor_ = nullptr;
    bool starting_ = false;
    bool ended_at_start_ = false;
};

using readable_wait_t = reactor_wait_t<wait_kind_t::readable>;
using error_wait_t = reactor_wait_t<wait_kind_t::error>;

} // namespace qd::net::stream
