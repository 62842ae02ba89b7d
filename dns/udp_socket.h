// The UDP transport: one unbound datagram socket of one family with its
// send queue and its table of pending queries.
//
// Datagrams leave one at a time in queue order. After each send the query
// waits `timeout` seconds for its answer and is re-sent on a time-out up to
// `attempts` times. A datagram is taken as the answer only when its id is
// pending, it comes from the endpoint that was asked, and it answers the
// query's question; anything else is dropped and the wait goes on. Ids are
// kept unique on the socket: a query holds its id from its first send to
// its end, re-sends included; when every id is taken a new query fails
// with EAGAIN. A retired socket takes no new query and closes once its
// last one has ended, so that its port is given up. Every handler runs on
// the I/O service, never from inside async_query.
#pragma once

#include "dns/client.h"
#include "dns/query_ids.h"
#include "dns/timer.h"

#include <boost/asio/io_service.hpp>

#include <deque>
#include <map>

namespace qz::dns::client {

class udp_socket_t : public std::enable_shared_from_this<udp_socket_t> {
public:
    using endpoint_t = boost::asio::ip::udp::endpoint;

    // Largest datagram accepted; a longer one arrives cut and fails to decode.
    static constexpr size_t receive_buffer_size = 16384;

    // Opens the socket; `ec` reports a failure to open it.
    udp_socket_t(boost::asio::io_service& io, const boost::asio::ip::udp& protocol, const options_t& options,
                 boost::system::error_code& ec);

    ~udp_socket_t();

    void async_query(const endpoint_t& endpoint, const query_ptr& query, const handler_t& handler);
    void close();
    // Closes the socket as soon as no query is left on it; `on_closed` is
    // called when it has been closed (at once when it is idle).
    void retire(std::function<void()> on_closed = nullptr);

    size_t pending() const { return pending_.size(); }
    // Queries asked on this socket so far (re-sends not counted).
    size_t served() const { return served_; }
    // Queries on this socket that have not ended.
    size_t in_flight() const { return ids_.size(); }
    bool is_open() const { return socket_.is_open(); }

private:
    using send_handler_t = std::function<void(const boost::system::error_code&)>;
    struct send_entry_t {
        endpoint_t endpoint;
        query_ptr query;
        send_handler_t on_sent;
    };
    struct pending_t {
        endpoint_t endpoint;
        query_ptr query;
        std::shared_ptr<timer_t> timer;
        handler_t on_response;
    };

    void async_query(const endpoint_t& endpoint, const query_ptr& query, unsigned attempt, const handler_t& handler);
    // The caller's handler, once the query has ended on this socket.
    void end(const query_ptr& query, uint16_t id, const handler_t& handler, const boost::system::error_code& ec);
    void start_sending();
    void on_sent(const boost::system::error_code& ec);
    void start_receiving();
    void on_received(const boost::system::error_code& ec, size_t size);

    boost::asio::io_service& io_;
    options_t options_;
    boost::asio::ip::udp::socket socket_;
    std::deque<send_entry_t> send_queue_;
    std::vector<uint8_t> buffer_;
    endpoint_t source_;
    bool receiving_ = false;
    std::map<uint16_t, pending_t> pending_;
    query_ids_t ids_;
    size_t served_ = 0;
    bool retired_ = false;
    std::function<void()> on_closed_;
};

} // namespace qz::dns::client
