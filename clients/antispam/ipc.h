// The framed link to ULM over a local stream socket, and its factory.
//
// A link asks for ULM's socket path through the factory (clients/
// sibling_link.h: one request to KoraD for every link waiting at the same
// time), connects without blocking the event loop and reports ready. It
// has no link-up time of its own: every check waits by its own deadline.
// Requests go out as `ulm::ClientMessage` GET_SPAM_REPORT_REQUEST frames;
// each reply is handed to the delegate by serial: an `error` decides the
// outcome even when a report is present too. What ULM sends that cannot be
// used is a protocol violation: logged at Error and thrown as a system
// error with the context "Antispam IPC" (EC_BAD_MESSAGE_FORMAT, 8), which
// leaves the event loop and ends the process. A tag number other than the
// one the schema knows never gets that far: the required tag then does not
// parse, so it ends with 8 as well. No path, a failed connect, a read or a
// write failure reach the delegate's `on_ipc_error` once; the link logs
// none of them.
#pragma once

#include "clients/sibling_link.h"

#include "antispam_client_ipc.pb.h"
#include "error.pb.h"

#include <boost/asio/io_service.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace qd::antispam {

class ipc_t {
public:
    class delegate_t {
    public:
        virtual ~delegate_t() = default;
        // Connected: requests may be sent.
        virtual void on_ready() = 0;
        // The link failed for good; called at most once.
        virtual void on_ipc_error(const boost::system::error_code& error) = 0;
        virtual void on_spam_report(std::uint32_t serial, const ulm::SpamReport& report) = 0;
        virtual void on_error(std::uint32_t serial, const qz::Error& error) = 0;
    };

    virtual ~ipc_t() = default;
    virtual void start(std::weak_ptr<delegate_t> delegate) = 0;
    // The owner leaves: the link closes, no delegate call follows.
    virtual void stop() = 0;
    // Queues one request. Throws boost::system::system_error
    // EC_BAD_MESSAGE_SIZE "async_send_message" when the frame exceeds the
    // link's limit or its queue is full; nothing is queued then.
    virtual void send_request(std::uint32_t serial, std::string message) = 0;
};

using ipc_factory_t = clients::sibling_link_source_t<ipc_t>;

// Where the ULM link differs from the other siblings' (clients/sibling_link.h).
struct link_traits_t {
    static constexpr bool fails_once = true;
    static constexpr bool held_while_connecting = false;
    static constexpr bool no_sigpipe = false;
    static constexpr const char* ask_failure = "Antispam: cannot ask for the ULM socket: ";
    static constexpr bool quiet_connect_failure = true;
};

class link_t final : public clients::sibling_link_t<ipc_t, link_traits_t> {
public:
    using sibling_link_t::sibling_link_t;

    // qd::antispam::ipc_t
    void send_request(std::uint32_t serial, std::string message) override;

private:
    // cf_basic_ipc_link_t
    void on_message(google::protobuf::io::ZeroCopyInputStream& input) override;
};

// Makes the links with the client's frame limits (max_message_size,
// max_queued_bytes).
using link_factory_t =
    clients::sibling_link_factory_t<link_t, ipc_factory_t, link_traits_t, std::uint32_t, std::uint64_t>;

} // namespace qd::antispam
