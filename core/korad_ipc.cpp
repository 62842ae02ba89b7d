/*
 * Parses incoming frames, checks that the fields a frame's tag needs are there, and turns the
 * frame into one delegate call. Protocol violations leave as exceptions, while transport errors
 * close the socket before the delegate hears of them. Both paths test the delegate pointer that
 * `detach` clears, so a link that outlives its owner calls nobody.
 */
#include "core/korad_ipc.h"

#include "framework/error.h"
#include "framework/log.h"

namespace qd::korad {

namespace {

void require(bool present, const char* check)
{
    if (!present)
        cf_throw_error(qz::EC_BAD_MESSAGE_FORMAT, check);
}

} // namespace

ipc_t::ipc_t(std::shared_ptr<socket_type> socket, delegate_t& delegate) : delegate_(&delegate)
{
    socket_ = std::move(socket);
}

void ipc_t::on_message(google::protobuf::io::ZeroCopyInputStream& input)
{
    qz::Korad2QuilDMessage message;
    // Partial parse and check: protobuf would log a missing required field
    // itself, a second line for one fault.
    if (!message.ParsePartialFromZeroCopyStream(&input) || !message.IsInitialized()) {
        cf_log_t::log(cf_log_t::Error, "KoraD tie IPC: bad IPC message format");
        cf_throw_error(qz::EC_BAD_MESSAGE_FORMAT, "KoraD IPC");
    }
    // Tested after the parse, so a malformed frame throws even on a detached link.
    if (delegate_ == nullptr)
        return;
    switch (message.tag()) {
    case qz::Korad2QuilDMessage::GET_CONFIG_RESPONSE:
        require(message.has_config_revision(), "KoraD tie IPC message: config_revision");
        require(message.has_config(), "KoraD tie IPC message: config");
        delegate_->on_config(message.config_revision(), message.config());
        return;
    case qz::Korad2QuilDMessage::GET_OSTK_RESPONSE:
    case qz::Korad2QuilDMessage::GET_MELVID_RESPONSE:
    case qz::Korad2QuilDMessage::GET_ANTISPAM_RESPONSE: {
        // Comparing the two flags with `!=` is an exclusive or: both present (true != true) and
        // neither present (false != false) are refused alike.
        require(message.has_socket_path() != message.has_error(), "KoraD tie IPC message: socket_path ^ error");
        // Default constructed, it means success, and stays so when the answer carries a path.
        boost::system::error_code error;
        if (message.has_error())
            error = boost::system::error_code(message.error().code(), qz::proto_error_category());
        const std::string& path = message.socket_path();
        if (message.tag() == qz::Korad2QuilDMessage::GET_OSTK_RESPONSE)
            delegate_->on_ostk_socket(error, path);
        else if (message.tag() == qz::Korad2QuilDMessage::GET_MELVID_RESPONSE)
            delegate_->on_melvid_socket(error, path);
        else
            delegate_->on_antispam_socket(error, path);
        return;
    }
    }
    // A tag outside the enumeration leaves the required field unset, so the
    // parse above has already refused it.
    cf_throw_error(qz::EC_BAD_MESSAGE_FORMAT, "KoraD IPC");
}

void ipc_t::on_error(const boost::system::error_code& error)
{
    cf_log_t::log(cf_log_t::Error, "KoraD tie IPC: ", error.message());
    boost::system::error_code ignored;
    // Closed before the delegate is told, because the delegate may throw. A failure of the close
    // itself goes to `ignored`, so the first error is the one handed on.
    if (socket_)
        socket_->close(ignored);
    // The delegate may drop its reference to this link during the call, so no member is used after
    // it.
    if (delegate_ != nullptr)
        delegate_->on_ipc_error(error);
}

} // namespace qd::korad
