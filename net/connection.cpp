#include "net/connection.h"

#include "net/endpoint_text.h"
#include "net/socket_read.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdexcept>
#include <utility>
#include <sys/socket.h>

namespace qd::net::stream {

namespace {

std::string own_endpoint_text(const boost::asio::ip::tcp::socket& socket)
{
    boost::system::error_code error;
    const auto peer = socket.remote_endpoint(error);
    if (error)
        return "remote_endpoint: " + error.message();
    return endpoint_text(peer);
}

std::string own_endpoint_text(const boost::asio::local::stream_protocol::socket& socket)
{
    boost::system::error_code error;
    const auto local = socket.local_endpoint(error);
    if (error)
        return "local_endpoint: " + error.message();
    return endpoint_text(local);
}

// Sends the acknowledgement of what was read now instead of after the
// delayed-ACK timer (40 ms and more), once a read has emptied the socket
// and the endpoint wrote no reply that would carry it, nor owes one (a
// verdict being made: the peer waits for it and sends nothing before it).
// An MTA that leaves Nagle's algorithm on and writes two frames without
// waiting for a reply in between (ABORT and the next MAIL, macros and their
// command, the tail of a body chunk larger than one segment) holds the
// second back until the first is acknowledged, so it would wait for our
// timer. Linux leaves quick-ack mode on its own, hence once per such read.
// Errors are ignored: the option only changes timing.
void acknowledge_now(boost::asio::ip::tcp::socket& socket)
{
    const int one = 1;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

void acknowledge_now(boost::asio::local::stream_protocol::socket&) {}

// The read-on buffer of this thread's connections, taken by one read loop
// at a time: a loop inside a delegate (an event loop run from a handler)
// finds it taken and reads into its own buffer.
class shared_read_buffer_t {
public:
    static constexpr std::size_t size = connection_t<boost::asio::ip::tcp>::read_on_buffer_size;

    shared_read_buffer_t() = default;
    shared_read_buffer_t(const shared_read_buffer_t&) = delete;
    shared_read_buffer_t& operator=(const shared_read_buffer_t&) = delete;
    ~shared_read_buffer_t()
    {
        if (taken_)
            state().busy = false;
    }

    bool take()
    {
        state_t& s = state();
        if (s.busy)
            return false;
        if (s.bytes.empty())
            s.bytes.resize(size);
        s.busy = taken_ = true;
        return true;
    }
    char* data() { return state().bytes.data(); }

private:
    struct state_t {
        std::vector<char> bytes;
        bool busy = false;
    };
    static state_t& state()
    {
        thread_local state_t instance;
        return instance;
    }
    bool taken_ = false;
};

} // namespace

template <typename Protocol>
connection_t<Protocol>::connection_t(std::shared_ptr<socket_t> socket)
    : socket_(std::move(socket)), idle_timer_(socket_->get_executor())
{
}

template <typename Protocol>
connection_t<Protocol>::~connection_t()
{
    if (is_open()) {
        boost::system::error_code ignored;
        socket_->close(ignored);
    }
}

template <typename Protocol>
void connection_t<Protocol>::start(const std::weak_ptr<delegate_t>& delegate)
{
    delegate_ = delegate;
    started_ = true;
    // Reads and writes are first tried at once, and must not wait. An
    // accepted socket is non-blocking from its accept already.
    if (is_open() && !socket_->non_blocking()) {
        boost::system::error_code ignored;
        socket_->non_blocking(true, ignored);
    }
    start_read();
}

template <typename Protocol>
void connection_t<Protocol>::close()
{
    if (!socket_)
        return;
    boost::system::error_code ignored;
    socket_->close(ignored);
    socket_.reset();
    idle_timer_.cancel();
    on_idle_ = nullptr;
    on_evict_ = nullptr;
    on_silent_ = nullptr;
    on_slow_head_ = nullptr;
    on_quiet_close_ = nullptr;
    leave();
}

template <typename Protocol>
std::string connection_t<Protocol>::peer() const
{
    if (peer_.empty() && is_open())
        peer_ = stream::peer_text(*socket_);
    return peer_.empty() ? endpoint() : peer_;
}

template <typename Protocol>
void connection_t<Protocol>::set_first_command_timeout(std::chrono::milliseconds timeout,
                                                       std::function<void()> on_silent)
{
    first_command_timeout_ = timeout;
    on_silent_ = std::move(on_silent);
}

template <typename Protocol>
void connection_t<Protocol>::set_head_timeout(std::chrono::milliseconds timeout, std::function<void()> on_slow_head)
{
    head_timeout_ = timeout;
    on_slow_head_ = std::move(on_slow_head);
}

template <typename Protocol>
std::chrono::steady_clock::time_point connection_t<Protocol>::idle_deadline() const
{
    auto deadline =
        idle_timeout_.count() > 0 ? idle_since() + idle_timeout_ : std::chrono::steady_clock::time_point::max();
    if (silent_ && first_command_timeout_.count() > 0)
        deadline = std::min(deadline, started_at_ + first_command_timeout_);
    if (!in_flight_.empty() && write_stall_timeout_.count() > 0)
        deadline = std::min(deadline, write_progress_at_ + write_stall_timeout_);
    if (!silent_ && head_timeout_.count() > 0) {
        const auto delegate = delegate_.lock();
        if (delegate && delegate->head_pending())
            deadline = std::min(deadline, started_at_ + head_timeout_);
    }
    return deadline;
}

template <typename Protocol>
bool connection_t<Protocol>::head_overdue(std::chrono::steady_clock::time_point now) const
{
    if (silent_ || head_timeout_.count() <= 0 || now < started_at_ + head_timeout_)
        return false;
    const auto delegate = delegate_.lock();
    return delegate && delegate->head_pending();
}

template <typename Protocol>
std::chrono::steady_clock::time_point connection_t<Protocol>::handler_time()
{
    if (handler_time_ == std::chrono::steady_clock::time_point{})
        handler_time_ = std::chrono::steady_clock::now();
    return handler_time_;
}

template <typename Protocol>
void connection_t<Protocol>::note_activity(const delegate_t& delegate)
{
    touch(handler_time(), silent_ ? progress_t::opening : delegate.progress());
}

template <typename Protocol>
void connection_t<Protocol>::set_idle_timeout(std::chrono::milliseconds timeout, std::function<void()> on_idle)
{
    idle_timeout_ = timeout;
    on_idle_ = std::move(on_idle);
    touch(std::chrono::steady_clock::now());
    const auto deadline = idle_deadline();
    if (deadline != std::chrono::steady_clock::time_point::max() && is_open())
        arm_idle_timer(deadline);
    else
        idle_timer_.cancel();
}

template <typename Protocol>
void connection_t<Protocol>::join_idle_order(idle_order_t& order, std::function<void()> on_evict)
{
    if (!is_open())
        return;
    on_evict_ = std::move(on_evict);
    order.join(*this, std::chrono::steady_clock::now());
}

template <typename Protocol>
void connection_t<Protocol>::set_quiet_close(std::function<void(quiet_close_t)> on_quiet_close)
{
    on_quiet_close_ = std::move(on_quiet_close);
}

template <typename Protocol>
bool connection_t<Protocol>::call_quiet_close(std::function<void()>& own, quiet_close_t reason)
{
    if (auto callback = std::exchange(own, nullptr)) {
        callback();
        return true;
    }
    if (auto callback = std::exchange(on_quiet_close_, nullptr)) {
        callback(reason);
        return true;
    }
    return false;
}

template <typename Protocol>
bool connection_t<Protocol>::awaits_peer() const
{
    const auto delegate = delegate_.lock();
    return !delegate || delegate->awaits_peer();
}

template <typename Protocol>
void connection_t<Protocol>::evict()
{
    const auto self = this->shared_from_this(); // the client may hold the last reference
    call_quiet_close(on_evict_, quiet_close_t::evicted);
    close();
}

// One timer per connection, not re-armed per read: it fires at the first
// deadline and looks at the last activity then.
template <typename Protocol>
void connection_t<Protocol>::arm_idle_timer(std::chrono::steady_clock::time_point at)
{
    idle_timer_.expires_at(at);
    std::weak_ptr<connection_t> weak = this->shared_from_this();
    idle_timer_.async_wait([weak](const boost::system::error_code& error) {
        if (error)
            return;
        if (auto self = weak.lock())
            self->handle_idle_timer();
    });
}

template <typename Protocol>
void connection_t<Protocol>::handle_idle_timer()
{
    if (!is_open())
        return;
    const auto now = std::chrono::steady_clock::now();
    const auto delegate = delegate_.lock();
    if (!in_flight_.empty() && write_stall_timeout_.count() > 0 && now >= write_progress_at_ + write_stall_timeout_) {
        peer(); // kept for the delegate's line
        close();
        if (delegate)
            delegate->on_error(boost::asio::error::timed_out);
        return;
    }
    if (delegate && !delegate->awaits_peer())
        touch(now); // waiting on us: the time does not count
    const auto deadline = idle_deadline();
    if (deadline == std::chrono::steady_clock::time_point::max())
        return;
    if (now < deadline) {
        arm_idle_timer(deadline);
        return;
    }
    const bool never_spoke =
        silent_ && first_command_timeout_.count() > 0 && now >= started_at_ + first_command_timeout_;
    if ((never_spoke && call_quiet_close(on_silent_, quiet_close_t::silent)) ||
        (head_overdue(now) && call_quiet_close(on_slow_head_, quiet_close_t::slow_head)) ||
        call_quiet_close(on_idle_, quiet_close_t::idle)) {
        close();
        return;
    }
    close();
    if (delegate)
        delegate->on_error(boost::asio::error::timed_out);
}

template <typename Protocol>
std::string connection_t<Protocol>::endpoint() const
{
    if (!is_open())
        return "no binding";
    return own_endpoint_text(*socket_);
}

template <typename Protocol>
void connection_t<Protocol>::write(const char* data, std::size_t size)
{
    if (!is_open())
        return;
    pending_.insert(pending_.end(), data, data + size);
    written_ += size;
    schedule_write();
}

template <typename Protocol>
void connection_t<Protocol>::write(std::string&& data)
{
    if (!is_open())
        return;
    written_ += data.size();
    if (pending_.empty())
        pending_ = std::move(data);
    else
        pending_.append(data);
    if (in_handler_ || write_scheduled_ || !in_flight_.empty()) {
        schedule_write();
        return;
    }
    // A whole reply written outside this connection's handlers (from the
    // completion of its processing): nothing of the same turn is to join
    // it, so it goes to the socket now rather than through another turn
    // of the event loop. `on_sent` may let go of the connection.
    const auto self = this->shared_from_this();
    const auto delegate = delegate_.lock();
    if (!delegate) {
        schedule_write();
        return;
    }
    in_handler_ = true;
    handler_time_ = {};
    end_handler(*delegate);
}

template <typename Protocol>
void connection_t<Protocol>::write_packet(char command, const char* data, std::size_t size)
{
    if (!is_open())
        return;
    if (size >= std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("write_packet");
    const auto length = static_cast<std::uint32_t>(size + 1);
    const char head[5] = {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                          static_cast<char>(length >> 8), static_cast<char>(length), command};
    pending_.insert(pending_.end(), head, head + sizeof head);
    pending_.insert(pending_.end(), data, data + size);
    written_ += sizeof head + size;
    schedule_write();
}

template <typename Protocol>
void connection_t<Protocol>::start_read()
{
    if (!started_ || !is_open() || read_pending_ || read_ended_)
        return;
    read_pending_ = true;
    if (drained_) {
        waiting_self_ = this->shared_from_this();
        readable_.start(*socket_);
        return;
    }
    // Bytes may be waiting that raise no new readiness: read them in the
    // next turn of the event loop.
    boost::asio::post(socket_->get_executor(),
                      [self = this->shared_from_this()] { self->handle_readable(boost::system::error_code()); });
}

template <typename Protocol>
void connection_t<Protocol>::on_readable(void* context, const boost::system::error_code& error, bool run)
{
    auto* connection = static_cast<connection_t*>(context);
    const auto self = std::move(connection->waiting_self_);
    if (run)
        self->handle_readable(error);
}

template <typename Protocol>
void connection_t<Protocol>::handle_readable(const boost::system::error_code& error)
{
    if (error || !is_open()) {
        handle_read(error, nullptr, 0, 0);
        return;
    }
    shared_read_buffer_t shared;
    char* buffer = read_buffer_.data();
    std::size_t capacity = read_buffer_size;
    if (shared.take()) {
        buffer = shared.data();
        capacity = read_on_buffer_size;
    }
    const chunk_read_t read = read_chunk(*socket_, buffer, capacity);
    drained_ = read.emptied;
    if (would_block(read.error)) {
        read_pending_ = false;
        start_read();
        return;
    }
    handle_read(read.error, buffer, capacity, read.size);
}

template <typename Protocol>
void connection_t<Protocol>::handle_read(const boost::system::error_code& error, char* buffer, std::size_t capacity,
                                         std::size_t n)
{
    read_pending_ = false;
    if (!is_open())
        return;
    const auto delegate = delegate_.lock();
    if (!delegate)
        return;
    if (error == boost::asio::error::operation_aborted)
        return;
    in_handler_ = true;
    handler_time_ = {};
    if (error) {
        end_reading(*delegate, error);
        end_turn(*delegate);
        return;
    }
    handler_time_ = std::chrono::steady_clock::now();
    touch(handler_time_);
    const bool first_bytes = silent_ && n > 0;
    silent_ = silent_ && n == 0;
    const std::uint64_t written_before = written_;
    // A full buffer leaves more in the socket as often as not: it is read
    // on here, up to a bound, rather than through another turn of the event
    // loop. A short read, or a read that finds nothing, has emptied it of
    // bytes (`drained`); an end of file may still wait behind them unless
    // the read said otherwise (`emptied`), and is read on for here too.
    bool drained = false;
    bool emptied = drained_;
    for (std::size_t reads = 1;; ++reads) {
        delegate->on_data(buffer, n);
        if (!is_open())
            break;
        if (n < capacity && (emptied || output_size() > output_high_water)) {
            drained = true;
            break;
        }
        if (reads == reads_per_turn || output_size() > output_high_water) {
            boost::system::error_code ignored;
            drained = socket_->available(ignored) == 0 && !ignored;
            break;
        }
        const chunk_read_t read = read_chunk(*socket_, buffer, capacity);
        n = read.size;
        emptied = read.emptied;
        if (would_block(read.error)) {
            drained = true;
            break;
        }
        if (read.error) {
            end_reading(*delegate, read.error);
            end_turn(*delegate);
            return;
        }
    }
    drained_ = drained && emptied;
    // A reply carries the acknowledgement; without one, send it now, unless
    // the peer waits for a reply that is still to come (and has nothing of
    // its own to send until then).
    if (drained && written_ == written_before && !delegate->reply_owed()) {
        acknowledge_now(*socket_);
        // A TCP peer that owes more bytes and got no reply is read once more
        // before the wait: a reset that came with its last bytes raises no
        // readiness of its own once they are read (the queued count shows
        // only an end of file), and would otherwise hold the connection
        // until the idle time-out.
        if constexpr (std::is_same_v<Protocol, boost::asio::ip::tcp>)
            drained_ = false;
    }
    if (is_open()) {
        note_activity(*delegate);
        // The head's deadline may come before the one the timer waits for.
        if (first_bytes && head_timeout_.count() > 0 && delegate->head_pending())
            arm_idle_timer(idle_deadline());
    }
    end_turn(*delegate);
}

// End of file or a read error: what the handler wrote so far goes out
// first, then the delegate hears of it; no further read.
template <typename Protocol>
void connection_t<Protocol>::end_reading(delegate_t& delegate, const boost::system::error_code& error)
{
    read_ended_ = true;
    flush(delegate);
    if (!is_open())
        return;
    if (error == boost::asio::error::eof)
        delegate.on_eof();
    else
        delegate.on_error(error);
}

template <typename Protocol>
void connection_t<Protocol>::end_handler(delegate_t& delegate)
{
    flush(delegate);
    in_handler_ = false;
    handler_time_ = {};
}

// The end of a read or write completion: the output goes out, and the next
// read starts unless reading has ended or back-pressure holds it (it waits
// until the replies drain).
template <typename Protocol>
void connection_t<Protocol>::end_turn(delegate_t& delegate)
{
    end_handler(delegate);
    if (output_size() <= output_high_water)
        start_read();
}

// Writes made inside a completion handler of this connection wait for its
// end (`end_handler`), so that the replies written by one callback leave in
// one socket write; any other first write waits for the end of the current
// handler of the event loop.
template <typename Protocol>
void connection_t<Protocol>::schedule_write()
{
    if (in_handler_ || write_scheduled_ || !in_flight_.empty())
        return;
    write_scheduled_ = true;
    auto self = this->shared_from_this();
    boost::asio::post(socket_->get_executor(), [self] {
        self->write_scheduled_ = false;
        if (const auto delegate = self->delegate_.lock()) {
            self->in_handler_ = true;
            self->handler_time_ = {};
            self->end_handler(*delegate);
        }
    });
}

// Hands the pending output to the socket: at once while the socket takes
// all of it (then `on_sent`, which may write again), else through one
// asynchronous write of what is left. The output is written from where it
// was gathered; only what the socket does not take becomes the output in
// flight.
template <typename Protocol>
void connection_t<Protocol>::flush(delegate_t& delegate)
{
    while (is_open() && in_flight_.empty() && !pending_.empty()) {
        ++write_count_;
        boost::system::error_code error;
        const std::size_t n = socket_->write_some(boost::asio::buffer(pending_), error);
        if (error && !would_block(error)) {
            // The output in flight stays, so nothing written later is sent.
            in_flight_.swap(pending_);
            delegate.on_error(error);
            return;
        }
        const std::size_t sent = error ? 0 : n;
        if (sent < pending_.size()) {
            in_flight_.swap(pending_);
            start_write(sent);
            return;
        }
        pending_.clear();
        note_activity(delegate);
        delegate.on_sent();
    }
}

// One socket write at a time, each one's progress noted, so that output
// the peer takes slowly is not taken for a stall.
template <typename Protocol>
void connection_t<Protocol>::start_write(std::size_t offset)
{
    in_flight_sent_ = offset;
    write_progress_at_ = std::chrono::steady_clock::now();
    if (write_stall_timeout_.count() > 0)
        arm_idle_timer(idle_deadline());
    write_rest();
}

template <typename Protocol>
void connection_t<Protocol>::write_rest()
{
    auto self = this->shared_from_this();
    socket_->async_write_some(
        boost::asio::buffer(in_flight_.data() + in_flight_sent_, in_flight_.size() - in_flight_sent_),
        [self](const boost::system::error_code& error, std::size_t n) { self->handle_send(error, n); });
}

template <typename Protocol>
void connection_t<Protocol>::handle_send(const boost::system::error_code& error, std::size_t n)
{
    if (!is_open())
        return;
    const auto delegate = delegate_.lock();
    if (!delegate)
        return;
    if (error) {
        // The output in flight stays, so nothing written later is sent.
        if (error != boost::asio::error::operation_aborted)
            delegate->on_error(error);
        return;
    }
    in_flight_sent_ += n;
    if (in_flight_sent_ < in_flight_.size()) {
        write_progress_at_ = std::chrono::steady_clock::now();
        write_rest();
        return;
    }
    in_flight_.clear();
    handler_time_ = {};
    note_activity(*delegate);
    in_handler_ = true;
    if (pending_.empty())
        delegate->on_sent();
    end_turn(*delegate);
}

template class connection_t<boost::asio::ip::tcp>;
template class connection_t<boost::asio::local::stream_protocol>;

} // namespace qd::net::stream
