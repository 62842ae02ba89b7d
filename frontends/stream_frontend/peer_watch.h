// Whether the peer of a half-closed connection is still there.
//
// Once the peer has ended its sending side (spamc does after its request)
// the connection reads no more, so nothing would notice the peer go until
// the reply is written: a client that gave up would keep its request, its
// share of the message budget and its sibling requests until then.
// `watch_peer_gone` waits on the socket for an error condition and calls
// `on_gone` once the peer is gone: a reset (TCP), or a hang-up (a local
// socket whose peer closed, where the reply could no longer be written).
// A wake-up that finds neither waits again. The watch ends silently when
// the socket is closed or released; it holds the socket weakly.
//
// A plain end of file is not "gone": the peer still reads the reply.
#pragma once

#include "net/readable_wait.h"

#include <boost/system/error_code.hpp>

#include <poll.h>

#include <functional>
#include <memory>
#include <utility>

namespace qd::stream_frontend {

// Whether the socket shows an error or a hang-up now.
inline bool peer_gone(int descriptor) noexcept
{
    pollfd watched{descriptor, 0, 0};
    return ::poll(&watched, 1, 0) > 0 && (watched.revents & (POLLERR | POLLHUP)) != 0;
}

// One watch: it holds itself while its wait is queued on the event loop's
// reactor (net/readable_wait.h: no `epoll_ctl` to queue it), and lets go
// when the wait ends with the socket's close or the loop's end.
template <typename Socket>
class peer_watch_t {
public:
    peer_watch_t(const std::shared_ptr<Socket>& socket, std::function<void()> on_gone)
        : socket_(socket), on_gone_(std::move(on_gone))
    {
    }
    peer_watch_t(const peer_watch_t&) = delete;
    peer_watch_t& operator=(const peer_watch_t&) = delete;

    static void start(std::shared_ptr<peer_watch_t> watch)
    {
        const auto socket = watch->socket_.lock();
        if (!socket || !socket->is_open())
            return;
        auto& wait = watch->wait_;
        watch->self_ = std::move(watch);
        wait.start(*socket);
    }

private:
    static void on_wake(void* context, const boost::system::error_code& error, bool run)
    {
        auto self = std::move(static_cast<peer_watch_t*>(context)->self_);
        if (!run || error)
            return;
        const auto socket = self->socket_.lock();
        if (!socket || !socket->is_open())
            return;
        if (!peer_gone(socket->native_handle())) {
            start(std::move(self));
            return;
        }
        const auto on_gone = std::move(self->on_gone_);
        on_gone();
    }

    std::weak_ptr<Socket> socket_;
    std::function<void()> on_gone_;
    net::stream::error_wait_t wait_{&peer_watch_t::on_wake, this};
    std::shared_ptr<peer_watch_t> self_;
};

template <typename Socket>
void watch_peer_gone(const std::shared_ptr<Socket>& socket, std::function<void()> on_gone)
{
    peer_watch_t<Socket>::start(std::make_shared<peer_watch_t<Socket>>(socket, std::move(on_gone)));
}

} // namespace qd::stream_frontend
