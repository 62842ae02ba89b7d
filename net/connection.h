// One accepted stream connection (TCP or local socket) as a byte stream.
//
// The connection reads without pause and hands every chunk (1 to
// `max_chunk_size` bytes) to its delegate, the protocol endpoint, which it
// holds weakly and locks for the length of each callback. It writes what the
// endpoint gives it in order, one write on the socket at a time: everything
// written while a write runs, and everything written within one run of the
// event loop before the first write starts, leaves in one socket write, so a
// burst of small replies (a verdict with its header changes) costs one
// segment, not one per reply. A text handed over whole (`write` of a
// std::string&&, a request protocol's one reply) outside the connection's
// own handlers goes to the socket at once, unless output is already waiting. On TCP, a read that empties the socket and
// that the endpoint answers with nothing, and owes no reply, is
// acknowledged at once, so that an MTA with Nagle's algorithm on never waits
// for our delayed acknowledgement before its next frame.
//
// Failures: read and write errors reach the delegate as `on_error`, end of
// file as `on_eof`; a closed connection reports nothing. Bounds: while more
// than `output_high_water` bytes wait to be sent, no further read is
// started, so a peer that sends but never reads cannot make the replies grow
// without end.
//
// System calls: a command that the endpoint answers at once costs the wait
// of the event loop, one read that returns it and one write of the reply.
// After a read that emptied the socket the connection waits for readiness
// without trying the socket (net/readable_wait.h); after a full read it
// reads on. Writes are tried at once at the end of the handler; only what
// the socket does not take waits for the event loop.
//
// Idle time-out (`set_idle_timeout`): once no byte has been read or written
// for the time-out while the delegate `awaits_peer` (the default; a request
// endpoint says no while its request is being processed, so that a long
// scan does not count), the connection is closed: through `on_idle` when one
// is given (the server logs and stops the client), else by closing and
// reporting `timed_out` as `on_error`.
// The reads and writes of one handler (a read with the replies it brought)
// count as activity at the handler's start: one clock reading each.
//
// First command: a connection that has sent no byte within the limits'
// `first_command_timeout` of its start is closed the same way, through
// `on_silent` when one is given (`set_first_command_timeout`).
//
// Request head (`set_head_timeout`): a connection whose delegate says its
// request head is still pending (`head_pending`) the time-out after its
// start is closed the same way, through `on_slow_head`.
//
// Stalled output (`set_write_stall_timeout`): output of which the peer has
// taken nothing for the time-out closes the connection and reaches the
// delegate as `on_error` with `timed_out`, whether or not it awaits the
// peer.
//
// Idle order (`join_idle_order`): the connection keeps its place in its
// server's order of last activity (net/connection_limits.h), where the
// same reads and writes count, in the class of the delegate's `progress`
// after each (`opening` until the peer has sent a byte); given way to a new
// connection at the cap, it calls `on_evict` (the server stops the client)
// and closes, and leaves the order when it closes for any reason.
//
// One callback for all four (`set_quiet_close`): a server that closes its
// client the same way for every reason gives one callback, told the
// reason, in place of `on_silent`, `on_slow_head`, `on_idle` and
// `on_evict`; a callback given for one reason goes first.
//
// Peer (`peer`): the text that names the peer in log lines: its address
// and port for TCP, "uid " and the peer's user id (SO_PEERCRED) for a local
// socket; read once, while the socket is open, and kept.
#pragma once

#include "net/connection_limits.h"
#include "net/readable_wait.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <chrono>
#include <functional>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qd::net::stream {

class basic_connection_t {
public:
    class delegate_t {
    public:
        // Everything written so far has gone out.
        virtual void on_sent() = 0;
        virtual void on_error(const boost::system::error_code& error) = 0;
        // `data` is valid only during the call.
        virtual void on_data(const char* data, std::size_t size) = 0;
        virtual void on_eof() = 0;
        // Whether the connection waits on the peer (the idle time-out runs)
        // rather than on us.
        virtual bool awaits_peer() const { return true; }
        // Whether a reply to what was read is still to come: it will carry
        // the acknowledgement, and the peer sends nothing before it.
        virtual bool reply_owed() const { return !awaits_peer(); }
        // How far the peer has got, once it has sent something: see
        // net/connection_limits.h.
        virtual progress_t progress() const { return progress_t::negotiated; }
        // Whether the peer has begun a request whose head is not complete.
        virtual bool head_pending() const { return false; }

    protected:
        ~delegate_t() = default;
    };

    virtual ~basic_connection_t() = default;
    virtual void start(const std::weak_ptr<delegate_t>& delegate) = 0;
    virtual void close() = 0;
    // The peer (TCP) or the listening path (local socket); "no binding" once
    // closed. Never throws: a peer that is already gone gives the failing
    // call's name and the error's message.
    virtual std::string endpoint() const = 0;
    virtual void write(const char* data, std::size_t size) = 0;
    // The same for a text the caller gives up: with nothing else waiting,
    // it becomes the output as it is, without a copy, and outside the
    // connection's handlers it is written at once (the delegate may hear
    // `on_sent` before the call returns).
    virtual void write(std::string&& data) { write(data.data(), data.size()); }
    // Appends one milter packet: 4-byte big-endian length (size + 1), the
    // command byte, the data.
    virtual void write_packet(char command, const char* data, std::size_t size) = 0;
    // See the idle time-out above; takes effect from the call on.
    virtual void set_idle_timeout(std::chrono::milliseconds, std::function<void()>) {}
    // The peer for log lines; see above.
    virtual std::string peer() const { return endpoint(); }
};

// Why a connection is closed without a reply (see above).
enum class quiet_close_t { silent, slow_head, idle, evicted };

template <typename Protocol>
class connection_t final : public basic_connection_t,
                           public idle_order_t::member_t,
                           public std::enable_shared_from_this<connection_t<Protocol>> {
public:
    using socket_t = typename Protocol::socket;

    // Each connection's own buffer, for reads made while the buffer below
    // is taken (an event loop run from inside a handler).
    static constexpr std::size_t read_buffer_size = 4096;
    // Reads go into one buffer of this size that all connections of the
    // thread share (a chunk is handed over and done with before the next
    // read): a large body takes a few reads instead of one per 4 KiB, and
    // an idle connection holds only its own small buffer.
    static constexpr std::size_t read_on_buffer_size = 64 * 1024;
    static constexpr std::size_t max_chunk_size = read_on_buffer_size;
    // Full reads handled in one turn of the event loop before other
    // connections get theirs.
    static constexpr std::size_t reads_per_turn = 16;
    static constexpr std::size_t output_high_water = 1024 * 1024;

    explicit connection_t(std::shared_ptr<socket_t> socket);
    ~connection_t() override;

    void start(const std::weak_ptr<delegate_t>& delegate) override;
    void close() override;
    std::string endpoint() const override;
    void write(const char* data, std::size_t size) override;
    void write(std::string&& data) override;
    void write_packet(char command, const char* data, std::size_t size) override;
    void set_idle_timeout(std::chrono::milliseconds timeout, std::function<void()> on_idle) override;
    // Before `set_idle_timeout`, which arms the timer for both.
    void set_first_command_timeout(std::chrono::milliseconds timeout, std::function<void()> on_silent);
    // Before `set_idle_timeout` too; see above.
    void set_head_timeout(std::chrono::milliseconds timeout, std::function<void()> on_slow_head);
    void set_write_stall_timeout(std::chrono::milliseconds timeout) { write_stall_timeout_ = timeout; }
    void join_idle_order(idle_order_t& order, std::function<void()> on_evict);
    // See above; before the time-outs can run out.
    void set_quiet_close(std::function<void(quiet_close_t)> on_quiet_close);
    std::string peer() const override;

    // Bytes not yet handed to the socket plus the write in flight.
    std::size_t output_size() const noexcept { return pending_.size() + in_flight_.size(); }
    // Socket writes started so far.
    std::size_t write_count() const noexcept { return write_count_; }

private:
    bool is_open() const noexcept { return socket_ && socket_->is_open(); }
    void start_read();
    static void on_readable(void* context, const boost::system::error_code& error, bool run);
    void handle_readable(const boost::system::error_code& error);
    // `n` bytes read into `buffer` of `capacity`, or the read's error.
    void handle_read(const boost::system::error_code& error, char* buffer, std::size_t capacity, std::size_t n);
    void end_reading(delegate_t& delegate, const boost::system::error_code& error);
    void end_handler(delegate_t& delegate);
    void end_turn(delegate_t& delegate);
    void schedule_write();
    void flush(delegate_t& delegate);
    void start_write(std::size_t offset);
    void write_rest();
    void handle_send(const boost::system::error_code& error, std::size_t n);
    void arm_idle_timer(std::chrono::steady_clock::time_point at);
    void handle_idle_timer();
    std::chrono::steady_clock::time_point idle_deadline() const;
    bool head_overdue(std::chrono::steady_clock::time_point now) const;
    // The time of the handler running now: read once, at its start (a
    // read) or at its first activity (a write), and shared by everything
    // it does, so that a read with its reply and their writes cost one
    // clock reading.
    std::chrono::steady_clock::time_point handler_time();
    // Activity at the handler's time, in the class the delegate gives.
    void note_activity(const delegate_t& delegate);
    // Calls `own` if given, else the common callback, once; false when
    // neither is.
    bool call_quiet_close(std::function<void()>& own, quiet_close_t reason);
    // idle_order_t::member_t
    bool awaits_peer() const override;
    std::string peer_text() const override { return peer(); }
    void evict() override;

    std::shared_ptr<socket_t> socket_;
    std::weak_ptr<delegate_t> delegate_;
    std::array<char, read_buffer_size> read_buffer_;
    std::string pending_;
    std::string in_flight_;
    // Bytes of in_flight_ the socket has taken.
    std::size_t in_flight_sent_ = 0;
    std::size_t write_count_ = 0;
    // Bytes appended by write and write_packet so far.
    std::uint64_t written_ = 0;
    bool started_ = false;
    bool read_pending_ = false;
    // The last read emptied the socket: the next one waits for readiness.
    bool drained_ = true;
    readable_wait_t readable_{&connection_t::on_readable, this};
    // Holds the connection while the wait is pending.
    std::shared_ptr<connection_t> waiting_self_;
    bool read_ended_ = false;
    bool write_scheduled_ = false;
    // Inside a completion handler of this connection: writes wait for its end.
    bool in_handler_ = false;
    // The handler's time once read (see handler_time); none between handlers.
    std::chrono::steady_clock::time_point handler_time_{};
    // After socket_, whose executor it runs on.
    boost::asio::steady_timer idle_timer_;
    std::chrono::milliseconds idle_timeout_{0};
    std::function<void()> on_idle_;
    std::function<void()> on_evict_;
    std::function<void(quiet_close_t)> on_quiet_close_;
    // No byte read yet: the first-command time-out runs from `started_at_`.
    bool silent_ = true;
    std::chrono::steady_clock::time_point started_at_ = std::chrono::steady_clock::now();
    std::chrono::milliseconds first_command_timeout_{0};
    std::function<void()> on_silent_;
    std::chrono::milliseconds head_timeout_{0};
    std::function<void()> on_slow_head_;
    std::chrono::milliseconds write_stall_timeout_{0};
    // Since when the output in flight has made no progress.
    std::chrono::steady_clock::time_point write_progress_at_{};
    mutable std::string peer_;
};

using tcp_connection_t = connection_t<boost::asio::ip::tcp>;
using local_connection_t = connection_t<boost::asio::local::stream_protocol>;

extern template class connection_t<boost::asio::ip::tcp>;
extern template class connection_t<boost::asio::local::stream_protocol>;

} // namespace qd::net::stream
