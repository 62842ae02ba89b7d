// quild-milter-floor: the least a one-loop milter can cost per message.
//
// On one Boost.Asio event loop it speaks just enough of the milter protocol
// for quild-milter-bench: it answers option negotiation with protocol flags
// 0 (a reply to every command, as the daemon negotiates), "continue" to
// every command that wants a reply, "accept" to the end of body, and keeps
// no message. Each reply is one write, as in the daemon. Run the generator
// against it with --pid to see the kernel's and the loop's share of a
// milter transaction (about 17 round trips) that no work on parsing or rules
// can remove.
//
//   quild-milter-floor PORT
#include "bench/floor_server.h"

#include <boost/asio.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace {

using boost::asio::ip::tcp;

std::string frame(char code, const std::string& payload = {})
{
    const auto length = static_cast<std::uint32_t>(payload.size() + 1);
    std::string out{static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
                    static_cast<char>(length), code};
    return out + payload;
}

std::string be32(std::uint32_t v)
{
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

class session_t : public std::enable_shared_from_this<session_t> {
public:
    explicit session_t(tcp::socket socket) : socket_(std::move(socket)) {}

    void start()
    {
        socket_.set_option(tcp::no_delay(true));
        read();
    }

private:
    void read()
    {
        socket_.async_read_some(boost::asio::buffer(buffer_), [self = shared_from_this()](auto error, std::size_t n) {
            if (error)
                return;
            self->input_.append(self->buffer_.data(), n);
            if (self->answer())
                self->read();
        });
    }

    // Answers every whole frame read; false at QUIT.
    bool answer()
    {
        std::string replies;
        std::size_t pos = 0;
        bool more = true;
        while (input_.size() - pos >= 5) {
            const auto* p = reinterpret_cast<const unsigned char*>(input_.data() + pos);
            const std::uint32_t length = (std::uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
            if (input_.size() - pos - 4 < length)
                break;
            switch (static_cast<char>(p[4])) {
            case 'O': // version 6, no actions beyond adding headers, protocol flags 0
                replies += frame('O', be32(6) + be32(0x01) + be32(0));
                break;
            case 'D': // macros
            case 'A': // abort
            case 'K': // quit, a new session follows on this connection
                break;
            case 'E':
                replies += frame('a');
                break;
            case 'Q':
                more = false;
                break;
            default:
                replies += frame('c');
            }
            pos += 4 + length;
        }
        input_.erase(0, pos);
        if (!replies.empty()) {
            boost::system::error_code ignored;
            boost::asio::write(socket_, boost::asio::buffer(replies), ignored);
        }
        if (!more)
            socket_.close();
        return more;
    }

    tcp::socket socket_;
    std::array<char, 4096> buffer_;
    std::string input_;
};

} // namespace

int main(int argc, char** argv) { return qd::bench::serve_floor<session_t>(argc, argv, "quild-milter-floor"); }
