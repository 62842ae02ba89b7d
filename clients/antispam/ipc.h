// The framed link to ULM over a connected local stream socket.
//
// Requests go out as `ulm::ClientMessage` GET_SPAM_REPORT_REQUEST frames;
// each reply is handed to the delegate by serial: an `error` decides the
// outcome even when a report is present too. What ULM sends that cannot be
// used is a protocol violation: logged at Error and thrown as a system
// error with the context "Antispam IPC" (EC_BAD_MESSAGE_FORMAT, 8), which
// leaves the event loop and ends the process. A tag number other than the
// one the schema knows never gets that far: the required tag then does not
// parse, so it ends with 8 as well. A read or write failure closes the
// socket and reaches the delegate's `on_ipc_error`; nothing is logged here.
#pragma once

#include "framework/ipc_link.h"

#include "antispam_client_ipc.pb.h"
#include "error.pb.h"

#include <cstdint>
#include <memory>
#include <string>

namespace qd::antispam {

class ipc_t final : public cf_ipc_link_t, public std::enable_shared_from_this<ipc_t> {
public:
    using socket_t = boost::asio::local::stream_protocol::socket;

    class delegate_t {
    public:
        virtual ~delegate_t() = default;
        virtual void on_spam_report(std::uint32_t serial, const ulm::SpamReport& report) = 0;
        virtual void on_error(std::uint32_t serial, const qz::Error& error) = 0;
        virtual void on_ipc_error(const boost::system::error_code& error) = 0;
    };

    // The delegate outlives the link (it closes the link before it goes).
    explicit ipc_t(delegate_t& delegate, std::uint32_t max_message_size = default_max_message_size,
                   std::uint64_t max_queued_bytes = default_max_queued_bytes);

    // Takes the connected socket and starts reading.
    void start(std::shared_ptr<socket_t> socket);
    // Queues one request. Throws boost::system::system_error
    // EC_BAD_MESSAGE_SIZE "async_send_message" when the frame exceeds the
    // link's limit or its queue is full; nothing is queued then.
    void send_request(std::uint32_t serial, std::string message);

private:
    // cf_basic_ipc_link_t
    void on_message(google::protobuf::io::ZeroCopyInputStream& input) override;
    void on_error(const boost::system::error_code& error) override;
    std::shared_ptr<cf_basic_ipc_link_t> keep_alive() override { return shared_from_this(); }

    delegate_t* delegate_;
};

} // namespace qd::antispam
