#include "clients/antispam/ipc.h"

#include "framework/log.h"

#include <boost/system/system_error.hpp>

namespace qd::antispam {

namespace {

[[noreturn]] void protocol_violation(const char* text, qz::ErrorCode code = qz::EC_BAD_MESSAGE_FORMAT)
{
    cf_log_t::log(cf_log_t::Error, "Antispam IPC: ", text);
    throw boost::system::system_error(qz::make_error_code(code), "Antispam IPC");
}

} // namespace

void link_t::send_request(std::uint32_t serial, std::string message)
{
    ulm::ClientMessage request;
    request.set_tag(ulm::ClientMessage::GET_SPAM_REPORT_REQUEST);
    request.set_serial(serial);
    request.set_message(std::move(message));
    async_send_message(request);
}

void link_t::on_message(google::protobuf::io::ZeroCopyInputStream& input)
{
    ulm::ServerMessage reply;
    // Parsed partially and then checked, so that the library logs nothing
    // of its own about missing required fields.
    if (!reply.ParsePartialFromZeroCopyStream(&input) || !reply.IsInitialized())
        protocol_violation("bad IPC message format");
    if (reply.tag() != ulm::ServerMessage::GET_SPAM_REPORT_RESPONSE) {
        // Unreachable with the schema's one tag value (an unknown number
        // leaves the required tag unset); kept as the same violation.
        protocol_violation("bad IPC message format");
    }
    if (!reply.has_serial())
        protocol_violation("bad message format");
    if (!reply.has_error() && !reply.has_spam_report())
        protocol_violation("bad spam score response");
    const auto delegate = this->delegate();
    if (!delegate)
        return;
    if (reply.has_error())
        delegate->on_error(reply.serial(), reply.error());
    else
        delegate->on_spam_report(reply.serial(), reply.spam_report());
}

} // namespace qd::antispam
