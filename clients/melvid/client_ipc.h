// The link to MelviD: one framed `mq` protobuf link over a local stream
// socket whose path is asked of KoraD when the link starts (links waiting
// at the same time share one request), and the factory that makes links.
//
// Replies are parsed as `mq::ServerMessage`. A reply with `error` fails
// its lookup with the error's code (category "qz.Error"; code 0, which
// would read as success, as EC_PROTOCOL_VIOLATION); a
// LOOKUP_RESPONSE hands its lines on. Protocol violations end the daemon:
// a frame that does not parse throws EC_BAD_MESSAGE_FORMAT "MelviD IPC", a
// reply without `serial` EC_BAD_MESSAGE_FORMAT, any other reply kind
// EC_MONITOR_IPC_ERROR "MelviD IPC", out of the I/O service. Frames are
// bounded by the link's limit (64 MiB). After `stop` the delegate hears
// nothing more.
#pragma once

#include "clients/melvid/ipc.h"

#include "framework/ipc_link.h"

#include <boost/asio/io_service.hpp>
#include <boost/signals2/signal.hpp>

#include <functional>
#include <memory>
#include <string>

namespace qd::melvid {

using path_handler_t = std::function<void(const boost::system::error_code&, const std::string& path)>;
// Waits for MelviD's socket path; the connection drops the waiter.
using get_path_t = std::function<boost::signals2::connection(path_handler_t)>;
// Asks KoraD once for the path (the KoraD tie's request).
using ask_path_t = std::function<void(path_handler_t)>;

class client_ipc_t final : public ipc_t, public cf_ipc_link_t {
public:
    client_ipc_t(boost::asio::io_service& io_service, get_path_t get_path);
    ~client_ipc_t() override;

    void set_self(const std::shared_ptr<client_ipc_t>& self) { self_ = self; }

    // ipc_t
    void start(std::weak_ptr<delegate_t> delegate) override;
    void stop() override;
    void lookup_ad(std::uint32_t serial, const std::string& tag) override;
    void lookup_ldap(std::uint32_t serial, const std::string& tag) override;

protected:
    // cf_ipc_link_t
    std::shared_ptr<cf_ipc_link_t> keep_alive() override;
    void on_message(google::protobuf::io::ZeroCopyInputStream& input) override;
    void on_error(const boost::system::error_code& error) override;

private:
    // The delegate to go on with; nothing when it is gone, or when `error`
    // ended the link, which it is told of then.
    std::shared_ptr<delegate_t> delegate_unless(const boost::system::error_code& error);
    void on_path(const boost::system::error_code& error, const std::string& path);
    void on_connect(const boost::system::error_code& error);
    void send_lookup(std::uint32_t serial, bool ad, const std::string& tag);

    boost::asio::io_service& io_service_;
    get_path_t get_path_;
    boost::signals2::connection path_connection_;
    std::shared_ptr<socket_type> connecting_socket_;
    std::weak_ptr<delegate_t> delegate_;
    std::weak_ptr<client_ipc_t> self_;
};

class client_ipc_factory_t final : public ipc_factory_t, public std::enable_shared_from_this<client_ipc_factory_t> {
public:
    client_ipc_factory_t(boost::asio::io_service& io_service, ask_path_t ask_path);

    std::shared_ptr<ipc_t> create_ipc() override;
    void cancel() override;
    boost::asio::io_service& io_service() override { return io_service_; }

    // The path function of every link: joins the waiters, asking KoraD
    // only when no request is out already.
    boost::signals2::connection get_path(path_handler_t handler);

private:
    using waiters_t = boost::signals2::signal<void(const boost::system::error_code&, const std::string&)>;

    void on_path(const boost::system::error_code& error, const std::string& path);

    boost::asio::io_service& io_service_;
    ask_path_t ask_path_;
    std::unique_ptr<waiters_t> path_waiters_ = std::make_unique<waiters_t>();
    bool asking_ = false;
};

} // namespace qd::melvid
