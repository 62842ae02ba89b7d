// The native client link; see ipc.h.
#include "frontends/native/ipc.h"

#include "framework/error.h"
#include "framework/exception_text.h"
#include "framework/log.h"
#include "net/burst_log.h"
#include "net/endpoint_text.h"

#include <boost/asio/error.hpp>

#include <algorithm>
#include <utility>

namespace qd::client {

namespace {
constexpr const char* prefix = "Native client IPC: ";
constexpr std::string_view who = "Native client IPC";
} // namespace

// Kept out of the `note_error` template: a static in there would be a separate log for each
// combination of argument types, each with its own allowance of 50 lines.
void ipc_t::note_error_line(const std::string& line) const
{
    static net::stream::burst_log_t errors(cf_log_t::Error, net::stream::burst_log_t::default_window, 50);
    errors.note(line);
}

ipc_t::ipc_t() : cf_ipc_link_t(max_frame_size) {}

void ipc_t::start(std::shared_ptr<socket_t> socket)
{
    socket_ = std::move(socket);
    peer_text(); // while the socket is open
    // Both clocks start equal. The timer is created only if a time-out is positive at this point,
    // so setting both to 0 turns idle closing off.
    last_activity_ = started_at_ = std::chrono::steady_clock::now();
    if (idle_timeout_.count() > 0 || first_command_timeout_.count() > 0) {
        idle_timer_ = std::make_unique<boost::asio::steady_timer>(socket_->get_executor());
        arm_idle_timer();
    }
    start_read();
}

void ipc_t::join_idle_order(net::stream::idle_order_t& order)
{
    // A link that is already closed is not entered, since the `leave` in its `fail` is past.
    if (is_open())
        order.join(*this, started_at_);
}

std::string ipc_t::peer_text() const
{
    // Read once while the socket is open, and kept for the lines after.
    if (peer_.empty() && socket_ && socket_->is_open())
        peer_ = net::stream::peer_text(*socket_);
    // The placeholder is not stored in `peer_`, so a later call with an open socket can still read
    // the real text.
    return peer_.empty() ? std::string("?") : peer_;
}

void ipc_t::evict()
{
    // `on_ipc_error`, reached through `fail`, may drop the last outside reference; this one keeps
    // the object alive until the return.
    const auto self = get_self();
    fail(boost::asio::error::eof);
}

// The earlier of the limits in force; a time-out of 0 or less sets none, and with neither the
// result is the clock's maximum. With 60 s idle and 10 s for the first command, a silent
// connection ends at 10 s, but one whose first frame came at 8 s may stay until 68 s.
std::chrono::steady_clock::time_point ipc_t::idle_deadline() const
{
    auto deadline =
        idle_timeout_.count() > 0 ? last_activity_ + idle_timeout_ : std::chrono::steady_clock::time_point::max();
    if (!heard_ && first_command_timeout_.count() > 0)
        deadline = std::min(deadline, started_at_ + first_command_timeout_);
    return deadline;
}

void ipc_t::arm_idle_timer()
{
    idle_timer_->expires_at(idle_deadline());
    // A weak reference, so that a pending wait does not keep a finished connection alive. A
    // cancelled wait arrives with an error and is dropped.
    std::weak_ptr<ipc_t> weak = get_self();
    idle_timer_->async_wait([weak](const boost::system::error_code& error) {
        if (error)
            return;
        if (auto self = weak.lock())
            self->handle_idle_timer();
    });
}

void ipc_t::handle_idle_timer()
{
    if (!is_open())
        return;
    const auto now = std::chrono::steady_clock::now();
    // A peer waiting for its reply is not idle, so the idle time counts afresh from this expiry.
    if (busy())
        last_activity_ = now;
    // Frames move `last_activity_` but leave the timer alone, so an expiry may come early. With 60
    // s idle and a frame at 50 s, it fires at 60 s and is set again for 110 s.
    if (now < idle_deadline()) {
        arm_idle_timer();
        return;
    }
    // One line per burst, for every connection of the front end.
    const auto seconds = [](std::chrono::milliseconds time) {
        return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(time).count()) + " s";
    };
    // Each kind of close has its own log, so a burst of silent connections does not swallow the
    // line for idle ones.
    if (!heard_) {
        static net::stream::burst_log_t silent_log(cf_log_t::Notice);
        silent_log.note("native server: closing a connection silent for " + seconds(first_command_timeout_) +
                        " since its connect: " + peer_text());
    } else {
        static net::stream::burst_log_t idle_log(cf_log_t::Notice);
        idle_log.note("native server: closing a connection idle for " + seconds(idle_timeout_));
    }
    fail(boost::asio::error::eof);
}

std::shared_ptr<cf_ipc_link_t> ipc_t::keep_alive() { return get_self(); }

ot::ScanOptions scan_options_of(const qd::ClientMessage& message)
{
    ot::ScanOptions options;
    // Setting a field to its own default marks it as present, so the result states these seven
    // values outright instead of leaving them to the reader's schema.
    options.set_scan_timeout_ms(options.scan_timeout_ms());
    options.set_heuristic_analysis(options.heuristic_analysis());
    options.set_packer_max_level(options.packer_max_level());
    options.set_archive_max_level(options.archive_max_level());
    options.set_mail_max_level(options.mail_max_level());
    options.set_container_max_level(options.container_max_level());
    options.set_max_compression_ratio(options.max_compression_ratio());
    // Presence decides, not the value: an explicit 0 or false from the client replaces the
    // default.
    if (message.has_scan_timeout())
        options.set_scan_timeout_ms(message.scan_timeout());
    if (message.has_heuristic_analysis())
        options.set_heuristic_analysis(message.heuristic_analysis());
    if (message.has_packer_max_level())
        options.set_packer_max_level(message.packer_max_level());
    if (message.has_archive_max_level())
        options.set_archive_max_level(message.archive_max_level());
    if (message.has_mail_max_level())
        options.set_mail_max_level(message.mail_max_level());
    if (message.has_container_max_level())
        options.set_container_max_level(message.container_max_level());
    if (message.has_max_compression_ratio())
        options.set_max_compression_ratio(message.max_compression_ratio());
    return options;
}

void ipc_t::on_message(google::protobuf::io::ZeroCopyInputStream& input)
{
    // The peer may drop the last outside reference through an operation.
    auto self = get_self();
    // Stamped before parsing, so any frame that arrives counts as activity, whatever becomes of
    // it.
    last_activity_ = std::chrono::steady_clock::now();
    heard_ = true;
    try {
        qd::ClientMessage message;
        // Parsed partially, then checked: a missing required field is reported
        // by the lines below alone, not by protobuf's own log line as well.
        if (!message.ParsePartialFromZeroCopyStream(&input) || !message.IsInitialized()) {
            note_error(who, "bad IPC message format");
            cf_throw_error(qz::EC_BAD_MESSAGE_FORMAT, "Native IPC");
        }
        // Runs before `touch`, so that `busy` and `has_requests` already reflect this frame.
        dispatch(message);
        // A request still being sent is no progress: it gives way like an
        // opening connection, so that peers trickling pieces cannot keep
        // new clients out; one being processed waits on us.
        touch(last_activity_, busy()           ? net::stream::progress_t::in_transaction
                              : has_requests() ? net::stream::progress_t::opening
                                               : net::stream::progress_t::negotiated);
    } catch (const std::exception& e) {
        note_error(who, exception_text(e));
        // Passed on as end of file, for which `on_error` adds just a Debug line; another code
        // would write a second Error line for the same fault.
        on_error(boost::asio::error::eof);
    }
}

void ipc_t::dispatch(qd::ClientMessage& message)
{
    const std::uint32_t serial = message.serial();
    switch (message.tag()) {
    case qd::ClientMessage::CHECK:
        if (message.has_socket())
            on_ipc_socket(serial, message.socket());
        if (message.has_helostring())
            on_ipc_helostring(serial, message.helostring());
        if (message.has_envelope_from())
            on_ipc_envelope_from(serial, message.envelope_from());
        if (message.envelope_rcpt_size() > 0)
            on_ipc_envelope_rcpt(serial, message.envelope_rcpt());
        // Tested by presence, not length: an empty piece is still delivered, as the tool sends for
        // an empty message.
        if (message.has_data())
            on_ipc_data(serial, message.data());
        // Comes last, so envelope and text from the same frame are delivered before it.
        // `std::move` merely passes a reference here, so `scan_options_of` and `block_unchecked`
        // still read an intact message.
        if (message.has_rule_set())
            on_ipc_rule_set(serial, std::move(*message.mutable_rule_set()), scan_options_of(message),
                            message.block_unchecked());
        return;
    case qd::ClientMessage::CANCEL:
        on_ipc_cancel(serial);
        return;
    }
    // Unreachable through the parser (an undefined tag leaves the required
    // field unset), kept for messages built in memory.
    note_error(who, "unexpected message type: ", static_cast<int>(message.tag()));
    cf_throw_error(qz::EC_MONITOR_IPC_ERROR, "Native IPC");
}

void ipc_t::on_error(const boost::system::error_code& error)
{
    if (error == boost::asio::error::eof)
        cf_log_t::log(cf_log_t::Debug, prefix, "disconnected");
    else
        note_error(who, error.message());
    fail(error);
}

void ipc_t::fail(const boost::system::error_code& error)
{
    // Leaves the idle order before closing, so that a closing link is not picked to give way.
    leave();
    try {
        close();
    } catch (const std::exception& e) {
        // An exception from `close` is logged and goes no further, so `on_ipc_error` below still
        // runs and the requests are dropped.
        note_error(who, exception_text(e));
    }
    on_ipc_error(error);
}

void ipc_t::send_ready(std::uint32_t serial, std::string data, qz::RuleSet rule_set, const qd::MimeScanReport& report)
{
    qd::ServerMessage reply;
    reply.set_tag(qd::ServerMessage::READY);
    reply.set_serial(serial);
    // An absent `data` tells the client that its message is unchanged, so nothing is sent back for
    // it.
    if (!data.empty())
        reply.set_data(std::move(data));
    if (rule_set.rule_size() > 0 || rule_set.variable_size() > 0)
        *reply.mutable_rule_set() = std::move(rule_set);
    *reply.mutable_mime_scan_report() = report;
    async_send_message(reply);
}

void ipc_t::send_alarm(std::uint32_t serial, const std::exception_ptr& error)
{
    qd::ServerMessage reply;
    reply.set_tag(qd::ServerMessage::ALARM);
    reply.set_serial(serial);
    // An alarm carries just the serial and the error, without rule set or report.
    set_error(*reply.mutable_error(), error);
    async_send_message(reply);
}

} // namespace qd::client
