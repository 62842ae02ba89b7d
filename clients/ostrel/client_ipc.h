// The real Ostrel link: a framed protobuf link (framework/ipc_link.h) over a
// local stream socket, and its factory.
//
// A link asks for the agent's socket path through the factory (all links
// waiting at the same time share one request to KoraD), connects, queues
// HELLO and reports ready at once (no reply to HELLO exists). Each request
// is one `ot::ClientMessage` frame; each reply frame becomes one delegate
// call. Peer faults in a frame (no parse, no `job_id`, a reply without the
// field it needs, an unknown tag) throw boost::system::system_error out of
// the I/O service: the daemon treats them as fatal. An ALARM fails its job
// whatever its code (code 0 as EC_PROTOCOL_VIOLATION). A socket path too
// long for a local address fails the link like a refused connect. A link
// never reconnects; its client is replaced instead.
#pragma once

#include "clients/ostrel/ipc.h"
#include "clients/sibling_link.h"

namespace qd::ostrel {

using clients::ask_path_t;
using clients::path_handler_t;

// Where the Ostrel link differs from the MelviD one (clients/sibling_link.h).
struct link_traits_t {
    static constexpr bool fails_once = true;
    static constexpr bool held_while_connecting = false;
    static constexpr bool no_sigpipe = false;
    static constexpr const char* ask_failure = "Ostrel client: cannot ask for the socket path: ";
};

class client_ipc_t final : public clients::sibling_link_t<ipc_t, link_traits_t> {
public:
    using sibling_link_t::sibling_link_t;

    // qd::ostrel::ipc_t
    void init(std::uint32_t job_id) override;
    void data_chunk(std::uint32_t job_id, const char* data, std::size_t size) override;
    void scan_request(std::uint32_t job_id, const ot::ScanOptions& options) override;
    void get_data_request(std::uint32_t job_id) override;
    void reset(std::uint32_t job_id) override;

private:
    // clients::sibling_link_t
    void on_connected() override;
    bool closes_when_sent() const override { return in_flight_ != 0; }

    // cf_basic_ipc_link_t
    void on_message(google::protobuf::io::ZeroCopyInputStream& input) override;
    void on_error(const boost::system::error_code& error) override;
    void on_write_queue_empty() override;

    void send(const ot::ClientMessage& message);
    void send_tag(ot::ClientMessage::ClientMessageTag tag, std::uint32_t job_id);

    unsigned in_flight_ = 0;
};

// Asks the supervisor for the agent's path (KoraD tie: GET_OSTK_REQUEST).
using client_ipc_factory_t = clients::sibling_link_factory_t<client_ipc_t, ipc_factory_t, link_traits_t>;

} // namespace qd::ostrel
