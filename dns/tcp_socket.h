// The TCP transport: one connection to one name server carrying any number
// of queries at once (RFC 1035 4.2.2 framing, RFC 7766 pipelining).
//
// Requests are gathered and written back to back; answers are matched by id
// in any order and must answer their query's question. Every failure
// (connect, read or write error, a time-out, an answer nobody asked for, a
// malformed answer) closes the connection and fails every query waiting on
// it with the same error; the next query connects again. A connection
// without queries keeps a read pending, so that it notices at once when the
// server closes it, and closes itself after `tcp_idle_timeout`. Queries lost
// because the server closed the connection (end of file, reset) are sent
// once more on a fresh connection. Completions of an earlier connection
// never touch a later one. Ids are unique among the pending queries; when
// all 65,536 are taken a new query fails with EAGAIN.
#pragma once

#include "dns/client.h"
#include "dns/query_ids.h"
#include "dns/timer.h"

#include <boost/asio/io_service.hpp>

#include <map>

namespace qz::dns::client {

class tcp_socket_t : public std::enable_shared_from_this<tcp_socket_t> {
public:
    using endpoint_t = boost::asio::ip::tcp::endpoint;

    tcp_socket_t(boost::asio::io_service& io, const endpoint_t& endpoint, const options_t& options);

    void async_query(const query_ptr& query, const handler_t& handler);
    void close();
    bool is_open() const { return socket_.is_open(); }
    void fail_all(const boost::system::error_code& ec);

    const endpoint_t& endpoint() const { return endpoint_; }
    size_t pending() const { return pending_.size(); }

private:
    struct pending_t {
        query_ptr query;
        handler_t handler;
        bool retried = false; // already sent again after the server closed
    };
    // A timed operation: its timer, and whether the operation has completed
    // (a timer that expired just before the completion must not fire).
    struct timed_op_t {
        explicit timed_op_t(boost::asio::io_service& io) : timer(io) {}
        timer_t timer;
        bool done = false;
    };

    void async_query();
    void connect();
    void on_connected(uint64_t generation, const std::shared_ptr<timed_op_t>& op, const boost::system::error_code& ec);
    void start_write();
    void async_wait();
    // Reads `count` bytes; `timed`: within `tcp_timeout` (an idle read is not).
    void async_wait(size_t count, std::function<void()> continuation, bool timed);
    void end_read_op();
    void on_length();
    void on_message();
    std::shared_ptr<timed_op_t> start_timed(int64_t seconds);

    boost::asio::io_service& io_;
    endpoint_t endpoint_;
    options_t options_;
    boost::asio::ip::tcp::socket socket_;
    bool connecting_ = false;
    bool reading_ = false;
    std::vector<uint8_t> out_pending_;
    std::vector<uint8_t> out_writing_;
    std::vector<uint8_t> in_buffer_;
    std::shared_ptr<timer_t> timer_;
    // The time-out of the running read; none while the read is an idle one.
    std::shared_ptr<timed_op_t> read_op_;
    std::map<uint16_t, pending_t> pending_;
    query_ids_t ids_; // the ids of pending_
    // Bumped whenever the connection fails: completions of operations started
    // under an older value belong to a connection that is gone.
    uint64_t generation_ = 0;
};

} // namespace qz::dns::client
