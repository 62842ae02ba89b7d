// UDP send queue, answer matching, time-outs and re-sends.
#include "dns/udp_socket.h"

#include <boost/asio/post.hpp>

namespace qz::dns::client {

// Each query passes through `send_queue_`, whose front is the datagram being sent, and then waits
// in `pending_` under its id. Its `on_sent` callback files it there, starts its timer and makes
// sure a receive is running. An answer, a time-out or a receive error takes the entry out and runs
// `on_response`, which queues the query again or calls `end`. The callbacks hold the socket
// through `shared_from_this`, so a `shared_ptr` must own it before the first query.
udp_socket_t::udp_socket_t(boost::asio::io_service& io, const boost::asio::ip::udp& protocol, const options_t& options,
                           boost::system::error_code& ec)
    : io_(io), options_(options), socket_(io)
{
    socket_.open(protocol, ec);
}

udp_socket_t::~udp_socket_t()
{
    if (on_closed_)
        on_closed_();
}

void udp_socket_t::close()
{
    boost::system::error_code ignored;
    socket_.close(ignored);
    // Taken out before it runs, so that neither the destructor nor a second `close` calls it
    // again.
    if (auto closed = std::move(on_closed_)) {
        on_closed_ = nullptr;
        closed();
    }
}

void udp_socket_t::async_query(const endpoint_t& endpoint, const query_ptr& query, const handler_t& handler)
{
    async_query(endpoint, query, 0, handler);
}

void udp_socket_t::retire(std::function<void()> on_closed)
{
    retired_ = true;
    on_closed_ = std::move(on_closed);
    if (ids_.size() == 0)
        close();
}

void udp_socket_t::end(const query_ptr& query, uint16_t id, const handler_t& handler,
                       const boost::system::error_code& ec)
{
    // The id is free before the handler runs, so a query started there can use it; a retired
    // socket left idle is closed by then too.
    ids_.release(id);
    if (retired_ && ids_.size() == 0)
        close();
    handler(query, ec);
}

void udp_socket_t::async_query(const endpoint_t& endpoint, const query_ptr& query, unsigned attempt,
                               const handler_t& handler)
{
    auto self = shared_from_this();
    if (attempt == 0) {
        // A re-send still holds its id.
        if (!take_query_id(ids_, io_, query, handler))
            return;
        ++served_;
    }
    send_handler_t on_sent = [this, self, endpoint, query, attempt, handler](const boost::system::error_code& ec) {
        if (ec) {
            end(query, query->id(), handler, ec);
            return;
        }
        auto timer = std::make_shared<timer_t>(io_);
        timer->expires_after(seconds_to_duration(options_.timeout));
        const uint16_t id = query->id();
        // The wait holds its timer weakly, so it does not keep it alive. `cancel` cannot recall a
        // wait that has already completed, and by then the id may belong to a newer entry, so the
        // timer is compared as well.
        timer->async_wait(
            [this, self, id, timer_ref = std::weak_ptr<timer_t>(timer)](const boost::system::error_code& ec) {
                if (ec == boost::asio::error::operation_aborted)
                    return;
                auto it = pending_.find(id);
                // Only the wait of the entry's own send may end it.
                if (it == pending_.end() || it->second.timer != timer_ref.lock())
                    return;
                pending_t entry = std::move(it->second);
                pending_.erase(it);
                entry.on_response(entry.query, boost::system::error_code(ETIMEDOUT, boost::system::system_category()));
            });
        handler_t on_response = [this, self, endpoint, attempt, handler, timer](const query_ptr& q,
                                                                                const boost::system::error_code& ec) {
            timer->cancel();
            // `attempt` counts from 0, so `attempts` is the number of re-sends: with 1, the first
            // time-out re-sends as attempt 1 and the second ends the query, after two datagrams.
            // Other errors end it at once.
            if (ec == boost::system::error_code(ETIMEDOUT, boost::system::system_category()) &&
                attempt < options_.attempts) {
                async_query(endpoint, q, attempt + 1, handler);
                return;
            }
            end(q, q->id(), handler, ec);
        };
        pending_.emplace(id, pending_t{endpoint, query, timer, std::move(on_response)});
        start_receiving();
    };
    send_queue_.push_back({endpoint, query, std::move(on_sent)});
    if (send_queue_.size() == 1)
        start_sending();
}

void udp_socket_t::start_sending()
{
    if (send_queue_.empty())
        return;
    send_entry_t& front = send_queue_.front();
    auto self = shared_from_this();
    const std::vector<uint8_t>* bytes = nullptr;
    try {
        bytes = &front.query->udp_request();
    } catch (const boost::system::system_error& e) {
        // Posted, so that the failure takes the path of a failed send and the queue's front stays
        // in place until then.
        boost::asio::post(io_, [this, self, ec = e.code()] { on_sent(ec); });
        return;
    }
    socket_.async_send_to(boost::asio::buffer(*bytes), front.endpoint,
                          [this, self](const boost::system::error_code& ec, size_t) { on_sent(ec); });
}

void udp_socket_t::on_sent(const boost::system::error_code& ec)
{
    // The next send starts before the callback runs. A callback that queues a query into an empty
    // queue starts that send itself, and a `start_sending` after it would send the same front
    // twice.
    send_entry_t entry = std::move(send_queue_.front());
    send_queue_.pop_front();
    start_sending();
    entry.on_sent(ec);
}

void udp_socket_t::start_receiving()
{
    if (receiving_ || pending_.empty())
        return;
    buffer_.resize(receive_buffer_size);
    receiving_ = true;
    auto self = shared_from_this();
    socket_.async_receive_from(
        boost::asio::buffer(buffer_), source_,
        [this, self](const boost::system::error_code& ec, size_t size) { on_received(ec, size); });
}

void udp_socket_t::on_received(const boost::system::error_code& ec, size_t size)
{
    receiving_ = false;
    if (ec) {
        std::map<uint16_t, pending_t> failed;
        // `pending_` is emptied before the handlers run, so a timer that fires later finds no
        // entry that has already failed.
        failed.swap(pending_);
        std::vector<uint8_t>().swap(buffer_);
        for (auto& [id, entry] : failed)
            entry.on_response(entry.query, ec);
        return;
    }
    buffer_.resize(size);
    if (buffer_.size() >= 2) {
        const uint16_t id = static_cast<uint16_t>((buffer_[0] << 8) | buffer_[1]);
        auto it = pending_.find(id);
        if (it != pending_.end() && it->second.endpoint == source_) {
            boost::system::error_code result;
            const auto answer = it->second.query->set_response(buffer_, result);
            if (answer != query_t::answer_t::foreign) {
                pending_t entry = std::move(it->second);
                pending_.erase(it);
                start_receiving();
                entry.on_response(entry.query, result);
                return;
            }
        }
    }
    // Not an answer to anything pending here: drop it and keep listening.
    start_receiving();
    // No receive is running here when the last pending entry timed out in the meantime; the
    // buffer's memory is then given back.
    if (!receiving_)
        std::vector<uint8_t>().swap(buffer_);
}

} // namespace qz::dns::client
