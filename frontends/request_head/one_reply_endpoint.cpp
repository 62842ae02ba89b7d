#include "frontends/request_head/one_reply_endpoint.h"

#include "framework/log_cut.h"

#include <ostream>
#include <utility>

namespace qd::request_head {

namespace {

// An error's text, made only when a Debug line is written (every request
// ends through stop, with Debug off in production).
struct message_of_t {
    const boost::system::error_code& code;
};

std::ostream& operator<<(std::ostream& os, const message_of_t& m) { return os << m.code.message(); }

} // namespace

one_reply_endpoint_t::one_reply_endpoint_t(std::shared_ptr<net::stream::basic_connection_t> connection,
                                           std::string_view log_prefix)
    : log_prefix_(log_prefix), connection_(std::move(connection))
{
    log("Constructed");
}

one_reply_endpoint_t::~one_reply_endpoint_t() { log("Destroyed"); }

void one_reply_endpoint_t::start_connection()
{
    if (connection_)
        connection_->start(weak_from_this());
}

void one_reply_endpoint_t::read_ended()
{
    if (auto hook = std::exchange(read_end_hook_, nullptr); hook && connection_)
        hook();
}

std::string one_reply_endpoint_t::endpoint() const { return connection_ ? connection_->endpoint() : std::string(); }

std::string one_reply_endpoint_t::peer() const { return connection_ ? connection_->peer() : peer_; }

void one_reply_endpoint_t::stop_down()
{
    log("stop down");
    if (auto connection = std::exchange(connection_, nullptr))
        connection->close();
}

void one_reply_endpoint_t::stop_up(const boost::system::error_code& reason)
{
    // The client may drop the last reference to this endpoint.
    const auto self = weak_from_this().lock();
    log("stop up: ", message_of_t{reason});
    notify_stop(reason);
}

void one_reply_endpoint_t::stop(const boost::system::error_code& reason)
{
    const auto self = weak_from_this().lock();
    log("stop: ", message_of_t{reason});
    if (reason && connection_)
        peer_ = connection_->peer();
    stop_down();
    stop_up(reason);
}

void one_reply_endpoint_t::send_data(std::string data)
{
    log("send data: ", log_cut(data));
    if (!connection_) {
        log("no connection, reply dropped");
        return;
    }
    if (replied_) {
        log("reply already sent, reply dropped");
        return;
    }
    replied_ = true;
    connection_->write(std::move(data));
}

// qd::net::stream::basic_connection_t::delegate_t

void one_reply_endpoint_t::on_sent()
{
    log("all data sent");
    // One reply per connection: once it is out, the conversation is over.
    stop(done_reason_);
}

void one_reply_endpoint_t::on_error(const boost::system::error_code& error)
{
    log("connection error: ", message_of_t{error});
    // Nothing more can be sent or received: close now rather than leave the
    // socket open until the last owner lets go.
    stop(error);
}

} // namespace qd::request_head
