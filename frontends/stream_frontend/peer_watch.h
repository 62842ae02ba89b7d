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

template <typename Socket>
void watch_peer_gone(const std::shared_ptr<Socket>& socket, std::function<void()> on_gone)
{
    std::weak_ptr<Socket> weak = socket;
    socket->async_wait(Socket::wait_error,
                       [weak, on_gone = std::move(on_gone)](const boost::system::error_code& error) mutable {
                           const auto socket = weak.lock();
                           if (error || !socket || !socket->is_open())
                               return;
                           if (peer_gone(socket->native_handle()))
                               on_gone();
                           else
                               watch_peer_gone(socket, std::move(on_gone));
                       });
}

} // namespace qd::stream_frontend
