// The floor milter is only a floor when the MTA talks to it as it talks to
// the daemon: it must negotiate what the daemon negotiates and answer the
// same commands.
#include "frontends/milter/codes.h"
#include "testing/child_process.h"
#include "testing/own_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace qd::bench {
namespace {

using namespace std::string_literals;

std::string be32(std::uint32_t v)
{
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string frame(char code, const std::string& payload = {})
{
    return be32(static_cast<std::uint32_t>(payload.size() + 1)) + code + payload;
}

// A client socket to 127.0.0.1:port, once something listens there.
class milter_peer_t {
public:
    explicit milter_peer_t(unsigned short port)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int attempt = 0; attempt < 200 && fd_ < 0; ++attempt) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
                fd_ = fd;
                break;
            }
            ::close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        const timeval limit{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~milter_peer_t()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    milter_peer_t(const milter_peer_t&) = delete;
    milter_peer_t& operator=(const milter_peer_t&) = delete;

    bool connected() const { return fd_ >= 0; }

    void send(const std::string& bytes) const
    {
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }

    // One whole reply frame, or what came before the peer stopped.
    std::string reply() const
    {
        std::string head = read(4);
        if (head.size() < 4)
            return head;
        const auto* p = reinterpret_cast<const unsigned char*>(head.data());
        const std::uint32_t length = (std::uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
        return head + read(length);
    }

private:
    std::string read(std::size_t count) const
    {
        std::string out;
        char buffer[512];
        while (out.size() < count) {
            const ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, count - out.size()), 0);
            if (n <= 0)
                break;
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }

    int fd_ = -1;
};

TEST(MilterFloor, NegotiatesAsTheDaemonAndAnswersEveryStep)
{
    const standin::reserved_port_t port;
    standin::child_process_t floor({QD_BINARY_DIR "/bench/quild-milter-floor", std::to_string(port.number())});
    const milter_peer_t mta(port);
    ASSERT_TRUE(mta.connected());

    // Postfix offers version 6, every action and every step flag; the
    // daemon answers with its version, the MTA's actions and no flags.
    mta.send(frame('O', be32(6) + be32(0x1ff) + be32(0x1fffff)));
    EXPECT_EQ(mta.reply(),
              frame('O', be32(milter::offered_version) + be32(0x1ff) + be32(milter::protocol_flags::every_step)));
    EXPECT_EQ(milter::offered_version, 2u);

    // Macros go unanswered; every other step of a transaction is answered
    // at once, the end of the body with accept.
    const char continue_reply = milter::reply::continue_;
    mta.send(frame('D', "Cj\0mx.test\0"s) + frame('C', "mx\0"
                                                       "4\x00\x19"
                                                       "192.0.2.7\0"s));
    EXPECT_EQ(mta.reply(), frame(continue_reply));
    for (const std::string& step :
         {frame('H', "client.test\0"s), frame('M', "<a@client.test>\0"s), frame('R', "<b@example.test>\0"s),
          frame('L', "Subject\0Hi\0"s), frame('N'), frame('B', "body\r\n")}) {
        mta.send(step);
        EXPECT_EQ(mta.reply(), frame(continue_reply)) << step.substr(4, 1);
    }
    mta.send(frame('E'));
    EXPECT_EQ(mta.reply(), frame(milter::reply::accept));
    mta.send(frame('Q'));
    EXPECT_EQ(mta.reply(), "");
}

} // namespace
} // namespace qd::bench
