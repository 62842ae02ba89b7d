// One non-blocking read from a stream socket that also says whether it
// left the socket empty.
//
// A read shorter than its buffer does not mean that nothing is left: an
// end of file that came with the last bytes is still to be read, and it
// raises no new readiness. On TCP the system can tell: with `TCP_INQ` on
// (asked for on the listener, which accepted sockets take it from) each
// read carries the count of bytes still queued, and a count above zero
// when only the end of file is left. Where that count is missing (local
// sockets, a system that does not pass the option on), a read is taken
// as having emptied the socket only when it would block.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>

namespace qd::net::stream {

struct chunk_read_t {
    std::size_t size = 0;
    // Success, would-block, end of file or the system's error.
    boost::system::error_code error;
    // Nothing, not even an end of file, is left to read.
    bool emptied = false;
};

// Asks the listener's accepted sockets to report their queued bytes;
// a system that refuses is left alone (reads then fall back).
void ask_for_queued_bytes(boost::asio::ip::tcp::acceptor& listener);

chunk_read_t read_chunk(boost::asio::ip::tcp::socket& socket, char* buffer, std::size_t capacity);
chunk_read_t read_chunk(boost::asio::local::stream_protocol::socket& socket, char* buffer, std::size_t capacity);

bool would_block(const boost::system::error_code& error);

} // namespace qd::net::stream
