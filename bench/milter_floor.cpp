// quild-milter-floor: the least a one-loop milter can cost per message.
//
// On one Boost.Asio event loop it speaks just enough of the milter protocol
// for quild-milter-bench and Postfix: it answers option negotiation exactly
// as the daemon does (its version, every action the MTA offers, protocol
// flags 0: a reply to every command), "continue" to
// every command that wants a reply, "accept" to the end of body, and keeps
// no message. Each reply is one write, as in the daemon. Run the generator
// against it with --pid to see the kernel's and the loop's share of a
// milter transaction (about 17 round trips) that no work on parsing or rules
// can remove.
//
//   quild-milter-floor PORT
#include "bench/floor_server.h"
#include "frontends/milter/codes.h"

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

// The actions of an OPTNEG frame (version, actions, protocol; `length`
// counts the command byte), echoed like the daemon does; none when short.
std::string offered_actions(const unsigned char* frame_start, std::uint32_t length)
{
    if (length < 1 + 8)
        return be32(0);
    return std::string(reinterpret_cast<const char*>(frame_start) + 4 + 1 + 4, 4);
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
            case 'O': // the daemon's negotiation: its version, the MTA's actions
                replies += frame('O', be32(qd::milter::offered_version) + offered_actions(p, length) +
                                          be32(qd::milter::protocol_flags::every_step));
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
