// The real Ostrel link and its factory; see client_ipc.h.
#include "clients/ostrel/client_ipc.h"

#include "clients/sibling_request.h"
#include "framework/error.h"
#include "framework/log.h"

#include <boost/asio/post.hpp>

#include <unistd.h>

namespace qd::ostrel {

namespace {

[[noreturn]] void bad_format()
{
    throw boost::system::system_error(qz::make_error_code(qz::EC_BAD_MESSAGE_FORMAT));
}

} // namespace

client_ipc_t::client_ipc_t(boost::asio::io_service& io_service, get_path_t get_path)
    : cf_ipc_link_t(default_max_message_size), io_service_(io_service), get_path_(std::move(get_path))
{
}

client_ipc_t::~client_ipc_t() { path_connection_.disconnect(); }

std::shared_ptr<cf_ipc_link_t> client_ipc_t::keep_alive() { return shared_from_this(); }

void client_ipc_t::start(std::weak_ptr<ipc_t::delegate_t> delegate)
{
    delegate_ = std::move(delegate);
    std::weak_ptr<client_ipc_t> weak = shared_from_this();
    path_connection_ = get_path_([weak](const boost::system::error_code& error, const std::string& path) {
        if (auto self = weak.lock())
            self->on_path(error, path);
    });
}

void client_ipc_t::stop()
{
    if (is_open()) {
        if (in_flight_ == 0) {
            boost::system::error_code ignored;
            socket_->close(ignored);
        }
        // Otherwise the queue runs empty first and then closes the link.
    } else if (connecting_socket_) {
        boost::system::error_code ignored;
        connecting_socket_->close(ignored);
    } else {
        path_connection_.disconnect();
    }
    delegate_.reset();
}

// Connected is all that "ready" can mean: the link never waits for a reply
// before it may send.
bool client_ipc_t::is_ready() const { return is_open(); }

std::shared_ptr<ipc_t::delegate_t> client_ipc_t::delegate_unless(const boost::system::error_code& error)
{
    auto delegate = delegate_.lock();
    if (delegate && error) {
        delegate_.reset();
        delegate->on_ipc_error(error);
        return nullptr;
    }
    return delegate;
}

void client_ipc_t::on_path(const boost::system::error_code& error, const std::string& path)
{
    path_connection_ = {};
    const auto delegate = delegate_unless(error);
    if (!delegate)
        return;
    connecting_socket_ = std::make_shared<boost::asio::local::stream_protocol::socket>(io_service_);
    boost::system::error_code open_error;
    connecting_socket_->open(boost::asio::local::stream_protocol(), open_error);
    std::weak_ptr<client_ipc_t> weak = shared_from_this();
    if (open_error) {
        boost::asio::post(io_service_, [weak, open_error] {
            if (auto self = weak.lock())
                self->on_connect(open_error);
        });
        return;
    }
    boost::asio::local::stream_protocol::endpoint endpoint;
    try {
        endpoint = boost::asio::local::stream_protocol::endpoint(path);
    } catch (const boost::system::system_error& e) {
        // A path too long for a local socket address fails the jobs.
        boost::asio::post(io_service_, [weak, code = e.code()] {
            if (auto self = weak.lock())
                self->on_connect(code);
        });
        return;
    }
    connecting_socket_->async_connect(endpoint, [weak](const boost::system::error_code& e) {
        if (auto self = weak.lock())
            self->on_connect(e);
    });
}

void client_ipc_t::on_connect(const boost::system::error_code& error)
{
    auto socket = std::move(connecting_socket_);
    const auto delegate = delegate_unless(error);
    if (!delegate)
        return;
    socket_ = std::move(socket);
    start_read();
    ot::ClientMessage hello;
    hello.set_tag(ot::ClientMessage::HELLO);
    hello.set_origin(qz::APP_QUILD);
    hello.set_origin_pid(static_cast<std::uint32_t>(::getpid()));
    send(hello);
    delegate->on_ready();
}

void client_ipc_t::send(const ot::ClientMessage& message)
{
    async_send_message(message);
    ++in_flight_;
}

void client_ipc_t::send_tag(ot::ClientMessage::ClientMessageTag tag, std::uint32_t job_id)
{
    ot::ClientMessage message;
    message.set_tag(tag);
    message.set_job_id(job_id);
    send(message);
}

void client_ipc_t::init(std::uint32_t job_id) { send_tag(ot::ClientMessage::INIT, job_id); }

void client_ipc_t::data_chunk(std::uint32_t job_id, const char* data, std::size_t size)
{
    ot::ClientMessage message;
    message.set_tag(ot::ClientMessage::DATA_CHUNK);
    message.set_job_id(job_id);
    message.set_data(data, size);
    send(message);
}

void client_ipc_t::scan_request(std::uint32_t job_id, const ot::ScanOptions& options)
{
    ot::ClientMessage message;
    message.set_tag(ot::ClientMessage::SCAN_REQUEST);
    message.set_job_id(job_id);
    message.mutable_scan_options()->CopyFrom(options);
    send(message);
}

void client_ipc_t::get_data_request(std::uint32_t job_id) { send_tag(ot::ClientMessage::GET_DATA_REQUEST, job_id); }

void client_ipc_t::reset(std::uint32_t job_id) { send_tag(ot::ClientMessage::RESET, job_id); }

void client_ipc_t::on_write_queue_empty()
{
    if (auto delegate = delegate_.lock()) {
        in_flight_ = 0;
        delegate->on_sent();
    } else if (is_open()) {
        boost::system::error_code ignored;
        socket_->close(ignored);
    }
}

void client_ipc_t::on_message(google::protobuf::io::ZeroCopyInputStream& input)
{
    ot::ServerMessage message;
    // Parsed partially and then checked, so that the library logs nothing
    // of its own about missing required fields.
    if (!message.ParsePartialFromZeroCopyStream(&input) || !message.IsInitialized()) {
        cf_log_t::log(cf_log_t::Error, "Ostrel client IPC: bad IPC message format");
        cf_throw_error(qz::EC_BAD_MESSAGE_FORMAT, "Ostrel IPC");
    }
    if (!message.has_job_id())
        bad_format();
    auto delegate = delegate_.lock();
    if (!delegate)
        return;
    const std::uint32_t job = message.job_id();
    switch (message.tag()) {
    case ot::ServerMessage::SCAN_RESPONSE:
        if (!message.has_scan_report())
            bad_format();
        delegate->on_scan_response(job, message.scan_report());
        break;
    case ot::ServerMessage::GET_DATA_RESPONSE:
        if (!message.has_data_size())
            bad_format();
        delegate->on_data_response(job, message.data_size());
        break;
    case ot::ServerMessage::DATA_CHUNK:
        if (!message.has_data())
            bad_format();
        delegate->on_data_chunk(job, message.data().data(), message.data().size());
        break;
    case ot::ServerMessage::ALARM:
        if (!message.has_error())
            bad_format();
        delegate->on_alarm(job, clients::failure_code(message.error().code()));
        break;
    default:
        cf_log_t::log(cf_log_t::Error, "Ostrel client IPC: unexpected message type: ", int(message.tag()));
        cf_throw_error(qz::EC_MONITOR_IPC_ERROR, "Ostrel IPC");
    }
}

void client_ipc_t::on_error(const boost::system::error_code& error)
{
    cf_log_t::log(cf_log_t::Error, "Ostrel client IPC: ", error.message());
    auto delegate = delegate_.lock();
    delegate_.reset();
    if (delegate)
        delegate->on_ipc_error(error);
}

// ---------------------------------------------------------------------------

client_ipc_factory_t::client_ipc_factory_t(boost::asio::io_service& io_service, ask_path_t ask_path)
    : io_service_(io_service), ask_path_(std::move(ask_path))
{
}

std::shared_ptr<ipc_t> client_ipc_factory_t::create_ipc()
{
    std::shared_ptr<client_ipc_factory_t> self = shared_from_this();
    return std::make_shared<client_ipc_t>(io_service_,
                                          [self](const path_handler_t& handler) { return self->get_path(handler); });
}

void client_ipc_factory_t::cancel() { path_waiters_->disconnect_all_slots(); }

boost::signals2::connection client_ipc_factory_t::get_path(const path_handler_t& handler)
{
    // A waiter that left (its client went) does not end the request
    // already out: the tie takes one request at a time, and a second one
    // would be refused.
    const bool ask = !asking_;
    boost::signals2::connection connection = path_waiters_->connect(handler);
    if (ask) {
        asking_ = true;
        std::weak_ptr<client_ipc_factory_t> weak = weak_from_this();
        try {
            ask_path_([weak](const boost::system::error_code& error, const std::string& path) {
                if (auto self = weak.lock())
                    self->on_path(error, path);
            });
        } catch (const std::exception& e) {
            // A request KoraD cannot take (no link) fails the waiters from
            // the event loop, as an answer would, never inside the caller.
            const boost::system::error_code code = exception_to_error_code(&e);
            cf_log_t::log(cf_log_t::Error, "Ostrel client: cannot ask for the socket path: ", e.what());
            boost::asio::post(io_service_, [weak, code] {
                if (auto self = weak.lock())
                    self->on_path(code, std::string());
            });
        }
    }
    return connection;
}

void client_ipc_factory_t::on_path(const boost::system::error_code& error, const std::string& path)
{
    // Waiters that ask from inside the emission start a new request.
    asking_ = false;
    auto waiters = std::move(path_waiters_);
    path_waiters_ = std::make_shared<waiters_t>();
    (*waiters)(error, path);
}

} // namespace qd::ostrel
