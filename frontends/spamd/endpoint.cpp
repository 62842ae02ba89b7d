/*
 * Carries one spamc conversation from first byte to close. Received data goes through `on_data`
 * into the parser, which calls back with a command or an error; a verdict command is passed to the
 * client, which answers through the send operations. End of input drives the rest: `on_eof` tells
 * a health check, a refused request and a complete one apart by the flags set on the way.
 */
#include "frontends/spamd/endpoint.h"
#include "frontends/stream_frontend/health_check.h"

#include "framework/error.h"
#include "framework/log.h"

#include <string_view>
#include <utility>

namespace qd::spamd {

namespace {

constexpr std::string_view log_prefix = "Spamc ipc(";

std::string_view bytes(const char* data, std::size_t size) { return {data, size}; }

} // namespace

ipc_t::ipc_t(std::shared_ptr<net::stream::basic_connection_t> connection, const protocol_limits_t& limits)
    : one_reply_endpoint_t(std::move(connection), log_prefix), parser_(this, limits)
{
}

ipc_t::~ipc_t() = default;

void ipc_t::start(const std::weak_ptr<delegate_t>& client)
{
    // Stored before reading starts, so that the first callback already finds the client.
    client_ = client;
    start_connection();
}

void ipc_t::notify_stop(const boost::system::error_code& reason)
{
    // Emptying `client_` before the call means a second stop finds nobody to tell, even one made
    // from inside `on_stop`.
    if (auto client = std::exchange(client_, {}).lock())
        client->on_stop(reason);
}

// Replies

void ipc_t::send_pong() { send_data(pong_reply()); }

void ipc_t::send_config_error() { send_data(config_error_reply()); }

void ipc_t::send_unavailable() { send_data(unavailable_reply()); }

bool ipc_t::send_verdict(const verdict_t& verdict, std::string received, const std::string* changed)
{
    if (!request_type_)
        return false;
    auto reply = verdict_reply(*request_type_, verdict, std::move(received), changed);
    // Nothing has been sent yet, so the connection's one reply is still free for the client's
    // EX_CONFIG.
    if (!reply)
        return false;
    send_data(std::move(*reply));
    return true;
}

// qd::net::stream::basic_connection_t::delegate_t

void ipc_t::on_data(const char* data, std::size_t size)
{
    heard_ = true;
    log("CLIENT ->: ", bytes(data, size));
    // After a refusal the parser drops the rest of the input unread.
    parser_.feed(data, size);
}

void ipc_t::on_eof()
{
    if (!heard_) {
        static net::stream::burst_log_t health_log(cf_log_t::Notice);
        stream_frontend::note_health_check(health_log, "spamd", peer());
        stop(boost::system::error_code());
        return;
    }
    log("EOF");
    // Set before `finish`, which can itself report a limit error: with no later end of input to
    // wait for, that error must stop the endpoint at once.
    eof_ = true;
    read_ended();
    if (refusal_) {
        // Recorded before the reply is sent, so that the stop following it reports the limit and
        // not success.
        set_done_reason(refusal_);
        send_unavailable();
        return;
    }
    parser_.finish();
}

// qd::spamd::protocol_t::delegate_t

void ipc_t::on_protocol_error(const boost::system::error_code& error)
{
    log("protocol error: ", error.message());
    if (error == qz::make_error_code(qz::EC_LIMIT_REACHED) && !eof_) {
        // spamc reads only after sending everything: answer at its half-close.
        refusal_ = error;
        return;
    }
    stop(error);
}

void ipc_t::on_command(Command command, std::string& message)
{
    // The client may drop its reference to this endpoint during the call; `self` keeps it alive
    // until the switch is done.
    const auto self = weak_from_this().lock();
    log("protocol command: ", qz::enum_text(command));
    const auto forward = [&](ReplyType type) {
        // Set before the call because the client may answer from within it, and `send_verdict`
        // refuses without a type.
        request_type_ = type;
        // The parser's text, which the client takes over.
        if (auto client = client_.lock())
            client->on_request(type, message);
    };
    switch (command) {
    case CHECK:
        forward(REPLY_CHECK);
        break;
    case SYMBOLS:
        forward(REPLY_SYMBOLS);
        break;
    case REPORT:
        forward(REPLY_REPORT);
        break;
    case REPORT_IFSPAM:
        forward(REPLY_REPORT_IFSPAM);
        break;
    case PROCESS:
        forward(REPLY_PROCESS);
        break;
    case HEADERS:
        forward(REPLY_HEADERS);
        break;
    case PING:
        send_pong();
        break;
    case TELL:
        // Learning is not offered.
        send_unavailable();
        break;
    case SKIP:
        stop(qz::make_error_code(qz::EC_CANCELED));
        break;
    default:
        // The parser knows no other keyword; should one appear, end the
        // conversation rather than leave spamc waiting.
        stop(qz::make_error_code(qz::EC_PROTOCOL_VIOLATION));
        break;
    }
}

} // namespace qd::spamd
