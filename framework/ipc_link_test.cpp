/*
 * Drives the framed link over a connected pair of local sockets: a test writes or reads raw bytes
 * at one end, and a recording link at the other end notes the messages, errors and write batches
 * its base reports. Handlers run only while a test turns the I/O service through run_until or
 * settle, so state can be checked between steps without locks. Tests that build several links in a
 * loop must close both ends before the next round. The buffer test at the end needs no socket.
 */
#include "framework/ipc_link.h"

#include "error.pb.h"

#include <boost/asio/local/connect_pair.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <unistd.h>

namespace {

using local_socket = boost::asio::local::stream_protocol::socket;

// A link that records everything its base tells it.
class recording_link_t final : public cf_ipc_link_t, public std::enable_shared_from_this<recording_link_t> {
public:
    recording_link_t(std::shared_ptr<local_socket> socket, std::uint32_t max_message, std::uint64_t max_queued)
        : cf_ipc_link_t(max_message, max_queued)
    {
        // The socket is a member of the base, so it is set in the body. It may be null, for a link
        // that gets its socket later through attach.
        socket_ = std::move(socket);
    }

    void attach(std::shared_ptr<local_socket> socket) { socket_ = std::move(socket); }

    std::vector<std::string> messages;
    std::vector<boost::system::error_code> errors;
    // One entry for each write as it starts, so coalesced messages show up as fewer, larger
    // entries.
    std::vector<std::size_t> batches;
    int writes_done = 0;
    int queue_empty = 0;
    bool close_on_message = false;

protected:
    void on_message(google::protobuf::io::ZeroCopyInputStream& input) override
    {
        // The stream hands out the payload in pieces of its own choosing, so they are joined until
        // Next returns false. Appending by size keeps zero bytes in the payload.
        std::string bytes;
        const void* data;
        int size;
        while (input.Next(&data, &size))
            bytes.append(static_cast<const char*>(data), static_cast<std::size_t>(size));
        messages.push_back(std::move(bytes));
        // The message is recorded before the close, so a test still sees the one that triggered
        // it.
        if (close_on_message)
            close();
    }
    // Only records; the link is not closed here, so a test can check that nothing more arrives
    // after an error.
    void on_error(const boost::system::error_code& error) override { errors.push_back(error); }
    // shared_from_this needs an owning shared pointer, so the tests create the link with
    // make_shared.
    std::shared_ptr<cf_ipc_link_t> keep_alive() override { return shared_from_this(); }
    void on_write_start() override { batches.push_back(bytes_in_flight()); }
    void on_write_done() override { ++writes_done; }
    void on_write_queue_empty() override { ++queue_empty; }
};

// Builds the expected wire format independently of the link: a four-byte length, lowest byte
// first, then the payload. A payload of 300 bytes (0x012c) starts with 2c 01 00 00.
std::string frame(const std::string& payload)
{
    const auto n = static_cast<std::uint32_t>(payload.size());
    std::string out{char(n), char(n >> 8), char(n >> 16), char(n >> 24)};
    return out + payload;
}

// A length on its own lets a test announce a size that the bytes after it do not match.
std::string header(std::uint32_t n) { return {char(n), char(n >> 8), char(n >> 16), char(n >> 24)}; }

// For short texts the message serializes to what_size + 4 bytes: a tag and a value byte for the
// code, a tag and a length byte for the text. The tests with small limits count on this.
qz::Error message_of_size(std::size_t what_size, char fill)
{
    qz::Error m;
    m.set_code(qz::EC_INVALID_STATE);
    m.set_what(std::string(what_size, fill));
    return m;
}

class IpcLinkTest : public ::testing::Test {
protected:
    void make_link(std::uint32_t max_message = cf_ipc_link_t::default_max_message_size,
                   std::uint64_t max_queued = cf_ipc_link_t::default_max_queued_bytes)
    {
        // peer_ must be closed when this is called, since connect_pair opens it anew.
        auto ours = std::make_shared<local_socket>(io_);
        boost::asio::local::connect_pair(*ours, peer_);
        link_ = std::make_shared<recording_link_t>(ours, max_message, max_queued);
        link_->start_read();
    }

    // Blocks until the socket has taken all the bytes. Nothing reads meanwhile unless another
    // thread runs the I/O service, so a payload larger than the socket buffer must be written from
    // a second thread.
    void peer_write(const std::string& bytes) { boost::asio::write(peer_, boost::asio::buffer(bytes)); }

    // Blocks until n bytes are there, so the link must already have written them: wait with
    // run_until first.
    std::string peer_read(std::size_t n)
    {
        std::string bytes(n, '\0');
        boost::asio::read(peer_, boost::asio::buffer(bytes.data(), n));
        return bytes;
    }

    // Runs the I/O service until `done` holds or a generous deadline passes.
    template <typename Pred>
    bool run_until(Pred done)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            // A service that ran out of work stays stopped, and later runs would return at once
            // without this.
            io_.restart();
            // The short slice brings the loop back to the deadline check even when no handler
            // becomes ready.
            io_.run_one_for(std::chrono::milliseconds(50));
        }
        return true;
    }

    // Gives the I/O service a moment to deliver anything that is coming.
    void settle()
    {
        // poll runs only what is ready and does not wait. Tests use this to show that something
        // did not happen, where there is no condition to wait for.
        for (int round = 0; round < 3; ++round) {
            io_.restart();
            while (io_.poll() > 0)
                io_.restart();
        }
    }

    // Declared first and so destroyed last, after the sockets that refer to it.
    boost::asio::io_service io_;
    local_socket peer_{io_};
    std::shared_ptr<recording_link_t> link_;
};

TEST_F(IpcLinkTest, FramesSplitAtEveryByte)
{
    const std::string first = "first message";
    const std::string second(300, 'x');
    const std::string stream = frame(first) + frame(second);
    // The first frame is 17 bytes and the second 304, so the cut runs from 0 to 321. Up to 16 no
    // message is expected, from 17 to 320 one, and at 321 both.
    for (std::size_t split = 0; split <= stream.size(); ++split) {
        make_link();
        peer_write(stream.substr(0, split));
        settle();
        // A complete first frame is delivered before the rest arrives.
        EXPECT_EQ(link_->messages.size(), split == stream.size()         ? 2u
                                          : split >= frame(first).size() ? 1u
                                                                         : 0u)
            << split;
        peer_write(stream.substr(split));
        ASSERT_TRUE(run_until([&] { return link_->messages.size() == 2; })) << split;
        EXPECT_EQ(link_->messages[0], first) << split;
        EXPECT_EQ(link_->messages[1], second) << split;
        EXPECT_TRUE(link_->errors.empty()) << split;
        link_->close();
        peer_.close();
        // Lets the cancelled read finish before the next round replaces the link.
        settle();
    }
}

TEST_F(IpcLinkTest, SeveralFramesInOneWrite)
{
    make_link();
    peer_write(frame("a") + frame("bb") + frame("ccc"));
    ASSERT_TRUE(run_until([&] { return link_->messages.size() == 3; }));
    EXPECT_EQ(link_->messages, (std::vector<std::string>{"a", "bb", "ccc"}));
}

TEST_F(IpcLinkTest, InvalidLengthsStopReading)
{
    // Zero, one above the limit, and the largest value the header can hold.
    for (const std::uint32_t length : {0u, cf_ipc_link_t::default_max_message_size + 1u, 0xffffffffu}) {
        make_link();
        // A well-formed frame follows the bad length. It must not be delivered: after a bad length
        // there is no known place where the next frame starts.
        peer_write(header(length) + frame("never"));
        ASSERT_TRUE(run_until([&] { return !link_->errors.empty(); })) << length;
        settle();
        EXPECT_EQ(link_->errors, std::vector<boost::system::error_code>{qz::make_error_code(qz::EC_BAD_MESSAGE_SIZE)});
        EXPECT_TRUE(link_->messages.empty()) << length;
        link_->close();
        peer_.close();
    }
}

TEST_F(IpcLinkTest, LargestFrameDelivered)
{
    make_link();
    // The limit is inclusive: a payload of exactly this size must pass.
    const std::uint32_t length = cf_ipc_link_t::default_max_message_size;
    // The payload may not fit in the socket buffer, so the write blocks until this thread reads.
    std::thread writer([&] {
        std::string payload(length, 'm');
        payload.front() = 'A';
        payload.back() = 'Z';
        peer_write(header(length) + payload + frame("after"));
    });
    const bool delivered = run_until([&] { return link_->messages.size() == 2; });
    // Joined before the assertion, which returns from the test on failure; destroying a joinable
    // thread would end the process.
    writer.join();
    ASSERT_TRUE(delivered);
    ASSERT_EQ(link_->messages[0].size(), length);
    EXPECT_EQ(link_->messages[0].front(), 'A');
    EXPECT_EQ(link_->messages[0].back(), 'Z');
    EXPECT_EQ(link_->messages[1], "after");
    EXPECT_TRUE(link_->errors.empty());
}

TEST_F(IpcLinkTest, WritesCoalescedWhileOneIsInFlight)
{
    make_link();
    const auto m1 = message_of_size(10, '1');
    const auto m2 = message_of_size(20, '2');
    const auto m3 = message_of_size(30, '3');
    link_->async_send_message(m1);
    link_->async_send_message(m2);
    link_->async_send_message(m3);
    const std::string f1 = frame(m1.SerializeAsString());
    const std::string f2 = frame(m2.SerializeAsString());
    const std::string f3 = frame(m3.SerializeAsString());
    // The first message went into flight at once, so only the two waiting ones count.
    EXPECT_EQ(link_->queued_bytes(), f2.size() + f3.size());
    ASSERT_TRUE(run_until([&] { return link_->queue_empty > 0; }));
    settle();
    // The frames are 18, 28 and 38 bytes, so the batches are 18 and 66: what queued up during the
    // first write leaves in one second write.
    EXPECT_EQ(link_->batches, (std::vector<std::size_t>{f1.size(), f2.size() + f3.size()}));
    EXPECT_EQ(link_->writes_done, 2);
    EXPECT_EQ(link_->queue_empty, 1);
    EXPECT_EQ(peer_read(f1.size() + f2.size() + f3.size()), f1 + f2 + f3);
}

TEST_F(IpcLinkTest, OversizedSendThrowsAndQueuesNothing)
{
    make_link(16, 64);
    link_->async_send_message(message_of_size(8, 'a')); // in flight
    const std::size_t queued = link_->queued_bytes();
    try {
        // 20 bytes of text serialize to 24, above the limit of 16; the 8-byte text before it made
        // 12.
        link_->async_send_message(message_of_size(20, 'b'));
        FAIL() << "no error";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), qz::make_error_code(qz::EC_BAD_MESSAGE_SIZE));
        EXPECT_STREQ(e.what(), "async_send_message: Invalid IPC message size");
    }
    EXPECT_EQ(link_->queued_bytes(), queued);
}

TEST_F(IpcLinkTest, QueueCapRefusesFurtherSends)
{
    make_link(16, 64);
    const auto m = message_of_size(10, 'q'); // 14 bytes, an 18-byte frame
    link_->async_send_message(m);            // in flight, not counted
    int accepted = 0;
    try {
        for (; accepted < 10; ++accepted)
            link_->async_send_message(m);
        FAIL() << "the queue was not capped";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), qz::make_error_code(qz::EC_BAD_MESSAGE_SIZE));
    }
    // Three waiting frames make 54 bytes; a fourth would make 72, above the cap of 64.
    EXPECT_EQ(accepted, 3);
    EXPECT_EQ(link_->queued_bytes(), 3u * 18);
    // The queue drains and accepts again.
    ASSERT_TRUE(run_until([&] { return link_->queue_empty > 0; }));
    EXPECT_NO_THROW(link_->async_send_message(m));
}

TEST_F(IpcLinkTest, NothingDeliveredAfterClose)
{
    make_link();
    peer_write(frame("late"));
    // The bytes are already in the socket, but the service has not run since the read was started.
    link_->close();
    EXPECT_FALSE(link_->is_open());
    EXPECT_GT(link_.use_count(), 1); // the pending read holds the link
    // The cancelled read completes, delivers nothing and lets the link go.
    ASSERT_TRUE(run_until([&] { return link_.use_count() == 1; }));
    settle();
    EXPECT_TRUE(link_->messages.empty());
    EXPECT_TRUE(link_->errors.empty());
}

TEST_F(IpcLinkTest, CloseInsideOnMessageStopsTheCycle)
{
    make_link();
    link_->close_on_message = true;
    // Both frames may reach the link in one read, so the second can be at hand when the first
    // callback closes it.
    peer_write(frame("one") + frame("two"));
    ASSERT_TRUE(run_until([&] { return !link_->messages.empty(); }));
    settle();
    EXPECT_EQ(link_->messages, std::vector<std::string>{"one"});
    EXPECT_TRUE(link_->errors.empty());
}

TEST_F(IpcLinkTest, PeerCloseIsAnError)
{
    make_link();
    // The last header promises 10 bytes and only 4 follow: the complete frame is delivered, the
    // partial one ends in an error.
    peer_write(frame("last") + header(10) + "part");
    peer_.close();
    ASSERT_TRUE(run_until([&] { return !link_->errors.empty(); }));
    EXPECT_EQ(link_->messages, std::vector<std::string>{"last"});
    EXPECT_EQ(link_->errors.front(), boost::asio::error::eof);
}

TEST_F(IpcLinkTest, SendsBeforeTheSocketLeaveWhenReadingStarts)
{
    link_ = std::make_shared<recording_link_t>(nullptr, 1024, 4096);
    EXPECT_FALSE(link_->is_open());
    try {
        link_->start_read();
        FAIL() << "started without a socket";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), qz::make_error_code(qz::EC_INVALID_STATE));
    }
    const auto m = message_of_size(5, 'e');
    link_->async_send_message(m);
    // Nothing can be in flight without a socket, so the whole frame counts as queued, its
    // four-byte header included.
    EXPECT_EQ(link_->queued_bytes(), 4 + m.ByteSizeLong());

    auto ours = std::make_shared<local_socket>(io_);
    boost::asio::local::connect_pair(*ours, peer_);
    link_->attach(ours);
    // Besides reading, this sends what was queued before the socket was attached.
    link_->start_read();
    const std::string expected = frame(m.SerializeAsString());
    ASSERT_TRUE(run_until([&] { return link_->queue_empty == 1; }));
    EXPECT_EQ(peer_read(expected.size()), expected);
}

TEST(IpcBuffer, KeepsSmallStorageAndReleasesLarge)
{
    ipc_buffer_t buffer;
    buffer.resize(4, true);
    const auto* small = buffer.data();
    buffer.resize(3, true);
    buffer.resize(4, true);
    // Shrinking and growing back within the capacity must not move the storage.
    EXPECT_EQ(buffer.data(), small);

    buffer.resize(2 * 1024 * 1024, true);
    EXPECT_EQ(buffer.capacity(), 2u * 1024 * 1024);
    buffer.resize(0, true);
    buffer.resize(4, true);
    // The 2 MiB block was given up rather than kept for a 4-byte content.
    EXPECT_EQ(buffer.capacity(), 4u);

    ipc_buffer_t grown;
    std::memcpy(grown.append(3), "abc", 3);
    // A second append must keep the earlier bytes and return the place just after them.
    std::memcpy(grown.append(2), "de", 2);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(grown.data()), grown.size()), "abcde");
}

} // namespace
