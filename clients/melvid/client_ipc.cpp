// The MelviD link and its factory; see client_ipc.h.
#include "clients/melvid/client_ipc.h"

#include "clients/melvid/reply_parse.h"

#include "clients/sibling_request.h"
#include "framework/error.h"
#include "framework/log.h"

#include "melvid_client_ipc.pb.h"

#include <boost/asio/post.hpp>

#include <sys/socket.h>

namespace qd::melvid {

client_ipc_t::client_ipc_t(boost::asio::io_service& io_service, get_path_t get_path)
    : cf_ipc_link_t(default_max_message_size), io_service_(io_service), get_path_(std::move(get_path))
{
}

client_ipc_t::~client_ipc_t()
{
    path_connection_.disconnect();
}

std::shared_ptr<cf_ipc_link_t> client_ipc_t::keep_alive()
{
    return std::shared_ptr<client_ipc_t>(self_);
}

void client_ipc_t::start(std::weak_ptr<delegate_t> delegate)
{
    delegate_ = std::move(delegate);
    std::shared_ptr<client_ipc_t> self(self_);
    path_connection_ = get_path_([self](const boost::system::error_code& error, const std::string& path) {
        self->on_path(error, path);
    });
}

void client_ipc_t::stop()
{
    delegate_.reset();
    boost::system::error_code ignored;
    if (is_open())
        socket_->close(ignored);
    else if (connecting_socket_)
        connecting_socket_->close(ignored);
    else if (path_connection_.connected())
        path_connection_.disconnect();
}

std::shared_ptr<client_ipc_t::delegate_t> client_ipc_t::delegate_unless(const boost::system::error_code& error)
{
    auto delegate = delegate_.lock();
    if (delegate && error) {
        delegate->on_ipc_error(error);
        return nullptr;
    }
    return delegate;
}

void client_ipc_t::on_path(const boost::system::error_code& error, const std::string& path)
{
    path_connection_.disconnect();
    const auto delegate = delegate_unless(error);
    if (!delegate)
        return;
    connecting_socket_ = std::make_shared<socket_type>(io_service_);
    std::shared_ptr<client_ipc_t> self(self_);
    boost::system::error_code failure;
    connecting_socket_->open(boost::asio::local::stream_protocol(), failure);
#ifdef SO_NOSIGPIPE
    if (!failure) {
        const int one = 1;
        if (::setsockopt(connecting_socket_->native_handle(), SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one) != 0)
            failure = boost::system::error_code(errno, boost::system::system_category());
    }
#endif
    if (failure) {
        boost::asio::post(io_service_, [self, failure] { self->on_connect(failure); });
        return;
    }
    boost::asio::local::stream_protocol::endpoint endpoint;
    try {
        endpoint = boost::asio::local::stream_protocol::endpoint(path);
    } catch (const boost::system::system_error& e) {
        // A path too long for a local socket address.
        const boost::system::error_code code = e.code();
        boost::asio::post(io_service_, [self, code] { self->on_connect(code); });
        return;
    }
    connecting_socket_->async_connect(endpoint,
                                      [self](const boost::system::error_code& error) { self->on_connect(error); });
}

void client_ipc_t::on_connect(const boost::system::error_code& error)
{
    const auto delegate = delegate_unless(error);
    if (!delegate)
        return;
    socket_ = std::move(connecting_socket_);
    start_read();
    delegate->on_ready();
}

void client_ipc_t::send_lookup(std::uint32_t serial, bool ad, const std::string& tag)
{
    mq::ClientMessage message;
    message.set_tag(mq::ClientMessage::LOOKUP_REQUEST);
    message.set_serial(serial);
    message.set_lookup_type(ad ? mq::LOOKUP_AD : mq::LOOKUP_LDAP);
    message.set_lookup_tag(tag);
    async_send_message(message);
}

void client_ipc_t::lookup_ad(std::uint32_t serial, const std::string& tag) { send_lookup(serial, true, tag); }

void client_ipc_t::lookup_ldap(std::uint32_t serial, const std::string& tag) { send_lookup(serial, false, tag); }

void client_ipc_t::on_message(google::protobuf::io::ZeroCopyInputStream& input)
{
    // The frame lies in one piece; its answer lines are read in place.
    // Required fields are checked without the library logging anything.
    std::string joined; // only should the stream come in pieces
    std::string_view frame;
    const void* chunk = nullptr;
    int size = 0;
    for (bool first = true; input.Next(&chunk, &size); first = false) {
        const std::string_view piece(static_cast<const char*>(chunk), static_cast<std::size_t>(size));
        if (first) {
            frame = piece;
            continue;
        }
        if (joined.empty())
            joined.assign(frame);
        joined.append(piece);
        frame = joined;
    }
    reply_t reply;
    if (!parse_reply(frame, reply)) {
        cf_log_t::log(cf_log_t::Error, "MelviD client ipc: ", "bad IPC message format");
        cf_throw_error(qz::EC_BAD_MESSAGE_FORMAT, "MelviD IPC");
    }
    const mq::ServerMessage& message = reply.head;
    if (!message.has_serial())
        throw boost::system::system_error(qz::make_error_code(qz::EC_BAD_MESSAGE_FORMAT));
    auto delegate = delegate_.lock();
    if (!delegate)
        return;
    if (message.has_error()) {
        delegate->on_lookup_error(message.serial(), clients::failure_code(message.error().code()));
        return;
    }
    if (message.tag() == mq::ServerMessage::LOOKUP_RESPONSE) {
        delegate->on_lookup_response(message.serial(), reply.lines);
        return;
    }
    cf_log_t::log(cf_log_t::Error, "MelviD client ipc: ", "unexpected message type: ", static_cast<int>(message.tag()));
    cf_throw_error(qz::EC_MONITOR_IPC_ERROR, "MelviD IPC");
}

void client_ipc_t::on_error(const boost::system::error_code& error)
{
    if (auto delegate = delegate_.lock())
        delegate->on_ipc_error(error);
}

client_ipc_factory_t::client_ipc_factory_t(boost::asio::io_service& io_service, ask_path_t ask_path)
    : io_service_(io_service), ask_path_(std::move(ask_path))
{
}

std::shared_ptr<ipc_t> client_ipc_factory_t::create_ipc()
{
    std::shared_ptr<client_ipc_factory_t> self = shared_from_this();
    auto ipc = std::make_shared<client_ipc_t>(
        io_service_, [self](path_handler_t handler) { return self->get_path(std::move(handler)); });
    ipc->set_self(ipc);
    return ipc;
}

void client_ipc_factory_t::cancel()
{
    path_waiters_->disconnect_all_slots();
}

boost::signals2::connection client_ipc_factory_t::get_path(path_handler_t handler)
{
    // A waiter that left (its lookup was withdrawn) does not end the
    // request already out: the tie takes one request at a time, and a
    // second one would be refused.
    if (!asking_) {
        std::shared_ptr<client_ipc_factory_t> self = shared_from_this();
        ask_path_([self](const boost::system::error_code& error, const std::string& path) {
            self->on_path(error, path);
        });
        asking_ = true;
    }
    return path_waiters_->connect(std::move(handler));
}

void client_ipc_factory_t::on_path(const boost::system::error_code& error, const std::string& path)
{
    asking_ = false;
    std::unique_ptr<waiters_t> waiters = std::move(path_waiters_);
    path_waiters_ = std::make_unique<waiters_t>();
    (*waiters)(error, path);
}

} // namespace qd::melvid
