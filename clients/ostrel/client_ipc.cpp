// The real Ostrel link and its factory; see client_ipc.h.
#include "clients/ostrel/client_ipc.h"

#include "clients/sibling_log.h"
#include "clients/sibling_request.h"
#include "framework/error.h"
#include "framework/log.h"

#include <unistd.h>

namespace qd::ostrel {

namespace {

// Builds the agent's request frames and checks and dispatches its replies. Requests, HELLO
// included, all pass through send(), which counts them in in_flight_; when the write queue drains,
// the count is cleared if a delegate is still there, otherwise the socket is closed. Replies run
// the other way: parse, check, then a delegate call chosen by tag, with malformed ones leaving as
// exceptions.
[[noreturn]] void bad_format() { throw boost::system::system_error(qz::make_error_code(qz::EC_BAD_MESSAGE_FORMAT)); }

} // namespace

void client_ipc_t::on_connected()
{
    ot::ClientMessage hello;
    hello.set_tag(ot::ClientMessage::HELLO);
    hello.set_origin(qz::APP_QUILD);
    hello.set_origin_pid(static_cast<std::uint32_t>(::getpid()));
    send(hello);
}

void client_ipc_t::send(const ot::ClientMessage& message)
{
    async_send_message(message);
    // Never lowered frame by frame: INIT, one chunk and SCAN_REQUEST queued together add 3, and
    // the next drain with a delegate puts it back to 0.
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
    // Copies the bytes, so the caller may reuse its buffer on return. Size 0 still marks the field
    // as present, which is how an empty object is sent.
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
    if (auto delegate = this->delegate()) {
        // Cleared before the callback, since on_sent() may queue more frames; clearing afterwards
        // would drop them from the count and closes_when_sent() would wrongly return false.
        in_flight_ = 0;
        delegate->on_sent();
    } else if (is_open()) {
        // Nobody is left to use the link or hear of a close error, and frames queued earlier, such
        // as a final RESET, have already been written.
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
    // Without a delegate the reply is dropped here, so the per-tag checks below are skipped; a
    // missing job_id has thrown by then.
    auto delegate = this->delegate();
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
        // Tests presence, not length: an empty chunk is valid and reaches the delegate with size
        // 0.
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
        // Also reached by tags the protocol defines but this client does not handle, such as
        // ADJUST_WINDOW.
        cf_log_t::log(cf_log_t::Error, "Ostrel client IPC: unexpected message type: ", int(message.tag()));
        cf_throw_error(qz::EC_MONITOR_IPC_ERROR, "Ostrel IPC");
    }
}

void client_ipc_t::on_error(const boost::system::error_code& error)
{
    // Static, so all links share one line limit; a per-link log would start afresh with each
    // replacement link.
    static cf_burst_log_t failed = clients::sibling_burst_log(cf_log_t::Error);
    failed.log("Ostrel client IPC: ", error.message());
    sibling_link_t::on_error(error);
}

} // namespace qd::ostrel
