// The MelviD link and its factory; see client_ipc.h.
#include "clients/melvid/client_ipc.h"

#include "clients/melvid/reply_parse.h"

#include "clients/sibling_request.h"
#include "framework/error.h"
#include "framework/log.h"

#include "melvid_client_ipc.pb.h"

namespace qd::melvid {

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
    auto delegate = this->delegate();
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

} // namespace qd::melvid
