// TCP connection, pipelined writes, framed reads and their time-outs.
#include "dns/tcp_socket.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace qz::dns::client {

namespace {
boost::system::error_code timed_out() { return {ETIMEDOUT, boost::system::system_category()}; }

// The server closed the connection under us: a cached connection it had
// timed out (unbound closes idle TCP after 30 s), or one it dropped just
// as the query went out. Worth one more try on a fresh connection.
bool closed_by_peer(const boost::system::error_code& ec)
{
    return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset ||
           ec == boost::asio::error::broken_pipe || ec == boost::asio::error::connection_aborted;
}
} // namespace

tcp_socket_t::tcp_socket_t(boost::asio::io_service& io, const endpoint_t& endpoint, const options_t& options)
    : io_(io), endpoint_(endpoint), options_(options), socket_(io)
{
}

void tcp_socket_t::async_query(const query_ptr& query, const handler_t& handler)
{
    if (!take_query_id(ids_, io_, query, handler))
        return;
    const uint16_t id = query->id();
    try {
        // Encoding comes before the entry in pending_, so on a throw only the id has to be given
        // back. The error is posted, so that the handler does not run inside the caller's
        // async_query.
        query->tcp_request_append_to(out_pending_);
    } catch (const boost::system::system_error& e) {
        ids_.release(id);
        boost::asio::post(io_, [query, handler, ec = e.code()] { handler(query, ec); });
        return;
    }
    // The entry must exist before async_query() is called, since async_wait() looks at pending_ to
    // choose between an idle read and a timed one.
    pending_.emplace(id, pending_t{query, handler});
    async_query();
}

void tcp_socket_t::async_query()
{
    if (connecting_)
        return; // the connect completion writes what gathered
    if (socket_.is_open()) {
        start_write();
        async_wait();
        return;
    }
    connect();
}

std::shared_ptr<tcp_socket_t::timed_op_t> tcp_socket_t::start_timed(int64_t seconds)
{
    auto op = std::make_shared<timed_op_t>(io_);
    op->timer.expires_after(seconds_to_duration(seconds));
    auto self = shared_from_this();
    const uint64_t generation = generation_;
    op->timer.async_wait([this, self, op, generation](const boost::system::error_code& ec) {
        // cancel() cannot recall a timer handler that is already queued with success. `done` stops
        // that one, and the generation check stops one whose connection has failed meanwhile.
        if (ec == boost::asio::error::operation_aborted || op->done || generation != generation_)
            return;
        fail_all(timed_out());
    });
    return op;
}

void tcp_socket_t::connect()
{
    auto self = shared_from_this();
    auto op = start_timed(options_.tcp_connect_timeout);
    const uint64_t generation = generation_;
    connecting_ = true;
    boost::system::error_code ec;
    socket_.open(endpoint_.protocol(), ec);
    if (ec) {
        // Called directly, this would run handlers inside async_query or re-enter fail_all, which
        // both lead here.
        boost::asio::post(io_, [this, self, generation, op, ec] { on_connected(generation, op, ec); });
        return;
    }
    socket_.async_connect(endpoint_, [this, self, generation, op](const boost::system::error_code& ec) {
        on_connected(generation, op, ec);
    });
}

void tcp_socket_t::on_connected(uint64_t generation, const std::shared_ptr<timed_op_t>& op,
                                const boost::system::error_code& ec)
{
    op->done = true;
    op->timer.cancel();
    if (generation != generation_)
        return;
    connecting_ = false;
    if (ec) {
        fail_all(ec);
        return;
    }
    start_write();
    async_wait();
}

void tcp_socket_t::start_write()
{
    // out_writing_ doubles as the mark of a write in progress: two overlapping async_write calls
    // could mix their bytes in the stream, and the buffer must stay unchanged until the write
    // completes. Requests that arrive meanwhile wait in out_pending_.
    if (connecting_ || !socket_.is_open() || out_pending_.empty() || !out_writing_.empty())
        return;
    out_writing_.swap(out_pending_);
    auto self = shared_from_this();
    const uint64_t generation = generation_;
    boost::asio::async_write(socket_, boost::asio::buffer(out_writing_),
                             [this, self, generation](const boost::system::error_code& ec, size_t) {
                                 if (generation != generation_)
                                     return;
                                 // Must be emptied before start_write() runs again, which would
                                 // otherwise take the write for unfinished and leave the gathered
                                 // requests unsent.
                                 out_writing_.clear();
                                 if (ec) {
                                     fail_all(ec);
                                     return;
                                 }
                                 start_write();
                             });
}

// Runs after a connect, a new query and an accepted answer, and picks the time-out that suits
// pending_: the idle timer when nothing waits, the read time-out otherwise.
void tcp_socket_t::async_wait()
{
    if (timer_) {
        timer_->cancel();
        timer_.reset();
    }
    if (pending_.empty()) {
        // Keep reading while idle, so that the server's close is seen when it
        // happens and not on the next query.
        if (!reading_)
            async_wait(
                2, [this] { on_length(); }, false);
        auto timer = std::make_shared<timer_t>(io_);
        timer->expires_after(seconds_to_duration(options_.tcp_idle_timeout));
        auto self = shared_from_this();
        const uint64_t generation = generation_;
        timer->async_wait(
            [this, self, generation, weak = std::weak_ptr<timer_t>(timer)](const boost::system::error_code& ec) {
                if (ec == boost::asio::error::operation_aborted || generation != generation_)
                    return;
                // A handler already queued when timer_ was cancelled or replaced no longer matches
                // it, and must not close a connection that is in use again.
                if (!timer_ || timer_ != weak.lock())
                    return;
                timer_.reset();
                fail_all(timed_out());
            });
        timer_ = std::move(timer);
        return;
    }
    // If a timed read is already running nothing changes: a further query does not extend its
    // time-out. An idle read only gets a timer, because a second read would share in_buffer_ and
    // split the frame.
    if (!reading_)
        async_wait(
            2, [this] { on_length(); }, true);
    else if (!read_op_)
        read_op_ = start_timed(options_.tcp_timeout); // the idle read now carries answers
}

void tcp_socket_t::async_wait(size_t count, std::function<void()> continuation, bool timed)
{
    auto self = shared_from_this();
    // The length and the message each get a full tcp_timeout, so it bounds a single read and not
    // the life of a query.
    read_op_ = timed ? start_timed(options_.tcp_timeout) : nullptr;
    const uint64_t generation = generation_;
    in_buffer_.resize(count);
    reading_ = true;
    boost::asio::async_read(socket_, boost::asio::buffer(in_buffer_),
                            [this, self, generation,
                             continuation = std::move(continuation)](const boost::system::error_code& ec, size_t size) {
                                if (generation != generation_)
                                    return;
                                end_read_op();
                                reading_ = false;
                                in_buffer_.resize(size);
                                if (ec) {
                                    fail_all(ec);
                                    return;
                                }
                                continuation();
                            });
}

void tcp_socket_t::on_length()
{
    // The length is big-endian: the bytes 0x01 0x2C give 300. A message shorter than 2 bytes could
    // not even hold the id that on_message() looks up.
    const size_t length = (size_t(in_buffer_[0]) << 8) | in_buffer_[1];
    if (length < 2) {
        fail_all(make_error_code(ERR_BAD_FORMAT));
        return;
    }
    async_wait(
        length, [this] { on_message(); }, true);
}

void tcp_socket_t::on_message()
{
    auto self = shared_from_this();
    if (in_buffer_.size() < 2) {
        fail_all(make_error_code(ERR_BAD_FORMAT));
        return;
    }
    const uint16_t id = static_cast<uint16_t>((in_buffer_[0] << 8) | in_buffer_[1]);
    auto it = pending_.find(id);
    if (it == pending_.end()) {
        fail_all(make_error_code(ERR_BAD_FORMAT));
        return;
    }
    // Taken out before the answer is checked, so that fail_all() below does not include it and its
    // handler is called exactly once, from here.
    pending_t entry = std::move(it->second);
    pending_.erase(it);
    ids_.release(id);
    boost::system::error_code ec;
    const auto answer = entry.query->set_response(in_buffer_, ec);
    if (answer != query_t::answer_t::accepted) {
        // The server answered another question under this id: it cannot be
        // trusted with the others either.
        if (answer == query_t::answer_t::foreign)
            ec = make_error_code(ERR_BAD_FORMAT);
        fail_all(ec);
        entry.handler(entry.query, ec);
        return;
    }
    // The next read is set up first, because the handler may start another query on this socket or
    // close it.
    async_wait();
    entry.handler(entry.query, boost::system::error_code());
}

// Leaves pending_ alone when called on its own: closing the socket aborts the running operations,
// and their completion, still of the current generation, passes operation_aborted to fail_all().
void tcp_socket_t::close()
{
    out_pending_.clear();
    if (timer_) {
        timer_->cancel();
        timer_.reset();
    }
    if (!socket_.is_open())
        return;
    boost::system::error_code ignored;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
}

void tcp_socket_t::end_read_op()
{
    if (!read_op_)
        return;
    read_op_->done = true;
    read_op_->timer.cancel();
    read_op_.reset();
}

void tcp_socket_t::fail_all(const boost::system::error_code& ec)
{
    auto self = shared_from_this();
    std::map<uint16_t, pending_t> failed;
    // Moved aside so that queries started by the handlers below enter a fresh map and are not
    // failed along with these.
    failed.swap(pending_);
    close();
    ++generation_;
    connecting_ = false;
    reading_ = false;
    out_writing_.clear();
    end_read_op();
    if (timer_) {
        timer_->cancel();
        timer_.reset();
    }
    if (closed_by_peer(ec)) {
        // Once per query: a server that keeps dropping it gets no third try.
        for (auto it = failed.begin(); it != failed.end();) {
            if (it->second.retried) {
                ++it;
                continue;
            }
            it->second.retried = true;
            try {
                // Encoded again under the same id, which stays taken, into the buffer that close()
                // has emptied. If A was sent again before and B was not, an end of file gives A
                // its error and sends B once more.
                it->second.query->tcp_request_append_to(out_pending_);
            } catch (const boost::system::system_error&) {
                ++it;
                continue;
            }
            pending_.emplace(it->first, std::move(it->second));
            it = failed.erase(it);
        }
        if (!pending_.empty())
            connect();
    }
    // All these ids are free before the first handler runs, so a handler that asks again at once
    // can get one. Handlers come last, when the socket's own state is already settled.
    for (const auto& [id, entry] : failed)
        ids_.release(id);
    for (auto& [id, entry] : failed)
        entry.handler(entry.query, ec);
}

} // namespace qz::dns::client
