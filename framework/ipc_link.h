// The framed protobuf link over a local stream socket.
//
// Frame: a 4-byte little-endian length, then that many bytes of one
// serialized message. A length of 0 or above the link's maximum is an error
// (EC_BAD_MESSAGE_SIZE) and stops reading. One read and at most one write
// are in flight at any time; messages sent while a write is in flight are
// queued and leave together, in order, in the next write. The queue is
// bounded: a send that would push the queued bytes past the link's cap
// throws EC_BAD_MESSAGE_SIZE ("async_send_message"), like an oversized
// message, and leaves the queue as it was.
//
// A derived link owns itself through a shared pointer, supplies a connected
// socket in `socket_`, calls `start_read`, and implements the delegate
// operations below. Every pending operation holds `keep_alive()`, so the
// object lives until its completions have run. After `close`, completions
// find the link closed and are dropped: neither `on_message` nor `on_error`
// is called again.
//
// Exceptions thrown by `on_message` or `on_error` leave the I/O service's
// run call (the daemon treats a peer's protocol violation as fatal).
#pragma once

#include "framework/error.h"
#include "framework/ipc_buffer.h"

#include <boost/asio/io_service.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message_lite.h>

#include <algorithm>
#include <cstdint>
#include <memory>

template <typename Socket>
struct basic_socket_traits {
    using socket_type = Socket;
    using protocol_type = typename Socket::protocol_type;
    using endpoint_type = typename Socket::endpoint_type;
};

template <typename Socket, typename Traits = basic_socket_traits<Socket>>
class cf_basic_ipc_link_t {
public:
    using socket_type = typename Traits::socket_type;
    using traits_type = Traits;

    // Every link of the daemon uses this maximum.
    static constexpr std::uint32_t default_max_message_size = 64u * 1024 * 1024;
    // Bytes that may wait in the send queue behind the write in flight.
    static constexpr std::uint64_t default_max_queued_bytes = 256u * 1024 * 1024;
    static constexpr std::size_t frame_header_size = 4;
    // Protobuf sizes are ints: a larger maximum is lowered to this.
    static constexpr std::uint32_t largest_message_size = 0x7fffffff;

    cf_basic_ipc_link_t(const cf_basic_ipc_link_t&) = delete;
    cf_basic_ipc_link_t& operator=(const cf_basic_ipc_link_t&) = delete;
    virtual ~cf_basic_ipc_link_t() = default;

    // Starts the read cycle; call once after supplying the socket (without
    // one it throws EC_INVALID_STATE "start_read"). Messages sent before
    // leave now.
    void start_read();
    // Frames `message` and queues it. Throws boost::system::system_error
    // EC_BAD_MESSAGE_SIZE "async_send_message" when the message exceeds the
    // maximum or the queue would exceed its cap.
    void async_send_message(const google::protobuf::MessageLite& message);
    // Closes the socket; pending operations complete as cancelled. A close
    // failure throws a system error with the context "close".
    void close();
    bool is_open() const { return socket_ && socket_->is_open(); }

    std::uint32_t max_message_size() const noexcept { return max_message_size_; }
    std::uint64_t max_queued_bytes() const noexcept { return max_queued_bytes_; }
    // Bytes waiting behind the write in flight, and bytes in flight.
    std::size_t queued_bytes() const noexcept { return pending_.size(); }
    std::size_t bytes_in_flight() const noexcept { return outgoing_.size(); }

protected:
    explicit cf_basic_ipc_link_t(std::uint32_t max_message_size = default_max_message_size,
                                 std::uint64_t max_queued_bytes = default_max_queued_bytes)
        : max_message_size_(std::min<std::uint32_t>(max_message_size, largest_message_size)),
          max_queued_bytes_(
              std::max<std::uint64_t>(max_queued_bytes, std::uint64_t(max_message_size_) + frame_header_size))
    {
    }

    // Delegate operations (called on the I/O service's thread).
    // One received message; `input` covers exactly its bytes and is valid
    // only during the call.
    virtual void on_message(google::protobuf::io::ZeroCopyInputStream& input) = 0;
    // A read or write failure other than cancellation (end of file included),
    // or an invalid frame length. Reading has stopped.
    virtual void on_error(const boost::system::error_code& error) = 0;
    // A shared pointer owning the derived object.
    virtual std::shared_ptr<cf_basic_ipc_link_t> keep_alive() = 0;
    // A batch of frames is about to be written.
    virtual void on_write_start() {}
    // The batch has been written completely.
    virtual void on_write_done() {}
    // A write completed and nothing more is queued.
    virtual void on_write_queue_empty() {}

    // Supplied by the derived link: connected, or assigned a descriptor.
    std::shared_ptr<socket_type> socket_;

private:
    void start_write();
    void handle_read_len(const boost::system::error_code& error, std::size_t bytes);
    void handle_read_message(const boost::system::error_code& error, std::size_t bytes);
    void handle_write(const boost::system::error_code& error, std::size_t bytes);
    void handle_error(const boost::system::error_code& error);

    const std::uint32_t max_message_size_;
    const std::uint64_t max_queued_bytes_;
    ipc_buffer_t read_;
    ipc_buffer_t pending_;
    ipc_buffer_t outgoing_;
};

// The one instantiation the daemon uses.
using cf_ipc_link_t = cf_basic_ipc_link_t<boost::asio::local::stream_protocol::socket>;

// ---------------------------------------------------------------------------

namespace ipc_link_detail {

inline std::uint32_t decode_le32(const std::uint8_t* p) noexcept
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

inline void encode_le32(std::uint8_t* p, std::uint32_t v) noexcept
{
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
    p[2] = std::uint8_t(v >> 16);
    p[3] = std::uint8_t(v >> 24);
}

} // namespace ipc_link_detail

template <typename Socket, typename Traits>
void cf_basic_ipc_link_t<Socket, Traits>::start_read()
{
    if (!socket_)
        cf_throw_error(qz::EC_INVALID_STATE, "start_read");
    read_.resize(frame_header_size, true);
    boost::asio::async_read(*socket_, boost::asio::buffer(read_.data(), frame_header_size),
                            [self = keep_alive()](const boost::system::error_code& error, std::size_t bytes) {
                                self->handle_read_len(error, bytes);
                            });
    if (outgoing_.empty() && !pending_.empty())
        start_write();
}

template <typename Socket, typename Traits>
void cf_basic_ipc_link_t<Socket, Traits>::handle_read_len(const boost::system::error_code& error, std::size_t)
{
    if (!is_open())
        return;
    if (error) {
        handle_error(error);
        return;
    }
    const std::uint32_t length = ipc_link_detail::decode_le32(read_.data());
    if (length == 0 || length > max_message_size_) {
        handle_error(qz::make_error_code(qz::EC_BAD_MESSAGE_SIZE));
        return;
    }
    read_.resize(length, true);
    boost::asio::async_read(*socket_, boost::asio::buffer(read_.data(), length),
                            [self = keep_alive()](const boost::system::error_code& error, std::size_t bytes) {
                                self->handle_read_message(error, bytes);
                            });
}

template <typename Socket, typename Traits>
void cf_basic_ipc_link_t<Socket, Traits>::handle_read_message(const boost::system::error_code& error, std::size_t)
{
    if (!is_open())
        return;
    if (error) {
        handle_error(error);
        return;
    }
    {
        // The length was checked against the maximum, which fits an int.
        google::protobuf::io::ArrayInputStream input(read_.data(), static_cast<int>(read_.size()));
        on_message(input);
    }
    read_.resize(0, true);
    if (is_open())
        start_read();
}

template <typename Socket, typename Traits>
void cf_basic_ipc_link_t<Socket, Traits>::async_send_message(const google::protobuf::MessageLite& message)
{
    const std::uint64_t n = message.ByteSizeLong();
    if (n > max_message_size_ || std::uint64_t(pending_.size()) + frame_header_size + n > max_queued_bytes_)
        cf_throw_error(qz::EC_BAD_MESSAGE_SIZE, "async_send_message");
    std::uint8_t* frame = pending_.append(frame_header_size + static_cast<std::size_t>(n));
    ipc_link_detail::encode_le32(frame, static_cast<std::uint32_t>(n));
    message.SerializeWithCachedSizesToArray(frame + frame_header_size);
    start_write();
}

template <typename Socket, typename Traits>
void cf_basic_ipc_link_t<Socket, Traits>::start_write()
{
    // Without a socket yet, messages wait until one is supplied and reading
    // starts.
    if (!socket_)
        return;
    if (outgoing_.empty() && !pending_.empty()) {
        outgoing_.swap(pending_);
        pending_.resize(0, false);
        on_write_start();
        boost::asio::async_write(*socket_, boost::asio::buffer(outgoing_.data(), outgoing_.size()),
                                 [self = keep_alive()](const boost::system::error_code& error, std::size_t bytes) {
                                     self->handle_write(error, bytes);
                                 });
    }
    if (outgoing_.empty())
        on_write_queue_empty();
}

template <typename Socket, typename Traits>
void cf_basic_ipc_link_t<Socket, Traits>::handle_write(const boost::system::error_code& error, std::size_t)
{
    if (!is_open())
        return;
    if (error) {
        handle_error(error);
        return;
    }
    outgoing_.resize(0, true);
    on_write_done();
    start_write();
}

template <typename Socket, typename Traits>
void cf_basic_ipc_link_t<Socket, Traits>::handle_error(const boost::system::error_code& error)
{
    if (error == boost::asio::error::operation_aborted)
        return;
    on_error(error);
}

template <typename Socket, typename Traits>
void cf_basic_ipc_link_t<Socket, Traits>::close()
{
    if (!socket_)
        return;
    boost::system::error_code error;
    socket_->close(error);
    if (error)
        throw boost::system::system_error(error, "close");
}

extern template class cf_basic_ipc_link_t<boost::asio::local::stream_protocol::socket>;
