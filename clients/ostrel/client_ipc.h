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

#include "framework/ipc_link.h"

#include <boost/asio/io_service.hpp>
#include <boost/signals2/signal.hpp>

#include <functional>
#include <string>

namespace qd::ostrel {

using path_handler_t = std::function<void(const boost::system::error_code&, const std::string& path)>;

class client_ipc_t final : public ipc_t,
                           public cf_ipc_link_t,
                           public std::enable_shared_from_this<client_ipc_t> {
public:
    // Takes the waiter's callback, returns its connection to the shared
    // path request.
    using get_path_t = std::function<boost::signals2::connection(const path_handler_t&)>;

    client_ipc_t(boost::asio::io_service& io_service, get_path_t get_path);
    ~client_ipc_t() override;

    // qd::ostrel::ipc_t
    void start(std::weak_ptr<ipc_t::delegate_t> delegate) override;
    void stop() override;
    bool is_ready() const override;
    void init(std::uint32_t job_id) override;
    void data_chunk(std::uint32_t job_id, const char* data, std::size_t size) override;
    void scan_request(std::uint32_t job_id, const ot::ScanOptions& options) override;
    void get_data_request(std::uint32_t job_id) override;
    void reset(std::uint32_t job_id) override;

private:
    // cf_basic_ipc_link_t
    void on_message(google::protobuf::io::ZeroCopyInputStream& input) override;
    void on_error(const boost::system::error_code& error) override;
    std::shared_ptr<cf_ipc_link_t> keep_alive() override;
    void on_write_queue_empty() override;

    // The delegate to go on with; nothing when it is gone, or when `error`
    // ended the link: it is told so then, and let go.
    std::shared_ptr<ipc_t::delegate_t> delegate_unless(const boost::system::error_code& error);
    void on_path(const boost::system::error_code& error, const std::string& path);
    void on_connect(const boost::system::error_code& error);
    void send(const ot::ClientMessage& message);
    void send_tag(ot::ClientMessage::ClientMessageTag tag, std::uint32_t job_id);

    boost::asio::io_service& io_service_;
    get_path_t get_path_;
    boost::signals2::connection path_connection_;
    std::shared_ptr<boost::asio::local::stream_protocol::socket> connecting_socket_;
    std::weak_ptr<ipc_t::delegate_t> delegate_;
    unsigned in_flight_ = 0;
};

class client_ipc_factory_t final : public ipc_factory_t, public std::enable_shared_from_this<client_ipc_factory_t> {
public:
    // Asks the supervisor for the agent's path (KoraD tie: GET_OSTK_REQUEST);
    // the handler is called once. May throw.
    using ask_path_t = std::function<void(path_handler_t handler)>;

    client_ipc_factory_t(boost::asio::io_service& io_service, ask_path_t ask_path);

    std::shared_ptr<ipc_t> create_ipc() override;
    void cancel() override;
    boost::asio::io_service& io_service() override { return io_service_; }

private:
    using waiters_t = boost::signals2::signal<void(const boost::system::error_code&, const std::string&)>;

    boost::signals2::connection get_path(const path_handler_t& handler);
    void on_path(const boost::system::error_code& error, const std::string& path);

    boost::asio::io_service& io_service_;
    ask_path_t ask_path_;
    std::shared_ptr<waiters_t> path_waiters_ = std::make_shared<waiters_t>();
    bool asking_ = false;
};

} // namespace qd::ostrel
