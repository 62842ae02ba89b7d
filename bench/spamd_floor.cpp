// quild-spamd-floor: the least a one-loop spamd server can cost per request.
//
// It does on one Boost.Asio event loop what the daemon's spamd front end
// does with the socket, and nothing else: accept, read the request up to
// the client's half-close, write a reply the size of the daemon's PROCESS
// reply (the request echoed behind a spamd status line), close. Run
// quild-spamd-bench against it with --pid to see the kernel's and the
// loop's share of a request (accept, TCP set-up and tear-down, waking the
// client) that no work on parsing or rules can remove.
//
//   quild-spamd-floor PORT
#include "bench/floor_server.h"

#include <boost/asio.hpp>

#include <array>
#include <memory>
#include <string>

namespace {

using boost::asio::ip::tcp;

class request_t : public std::enable_shared_from_this<request_t> {
public:
    explicit request_t(tcp::socket socket) : socket_(std::move(socket)) {}

    void start()
    {
        socket_.set_option(tcp::no_delay(true));
        read();
    }

private:
    void read()
    {
        socket_.async_read_some(boost::asio::buffer(buffer_), [self = shared_from_this()](auto error, std::size_t n) {
            if (!error) {
                self->received_.append(self->buffer_.data(), n);
                self->read();
            } else if (error == boost::asio::error::eof) {
                self->reply();
            }
        });
    }

    void reply()
    {
        reply_ = "SPAMD/1.5 0 EX_OK\r\nSpam: False ; 0.0 / 5.0\r\nContent-length: " + std::to_string(received_.size()) +
                 "\r\n\r\n" + received_;
        boost::asio::async_write(socket_, boost::asio::buffer(reply_),
                                 [self = shared_from_this()](auto, std::size_t) { self->socket_.close(); });
    }

    tcp::socket socket_;
    std::array<char, 4096> buffer_;
    std::string received_;
    std::string reply_;
};

} // namespace

int main(int argc, char** argv) { return qd::bench::serve_floor<request_t>(argc, argv, "quild-spamd-floor"); }
