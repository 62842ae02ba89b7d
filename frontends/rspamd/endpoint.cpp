#include "frontends/rspamd/endpoint.h"
#include "frontends/stream_frontend/health_check.h"

#include "framework/log.h"

#include <string_view>
#include <utility>

namespace qd::rspamd {

namespace {

constexpr std::string_view log_prefix = "Rspamc ipc(";

} // namespace

template <typename Call>
void ipc_t::forward(Call&& call)
{
    // The client may drop the last reference to this endpoint.
    const auto self = weak_from_this().lock();
    if (auto client = client_.lock())
        call(*client);
}

ipc_t::ipc_t(std::shared_ptr<net::stream::basic_connection_t> connection, const protocol_limits_t& limits)
    : one_reply_endpoint_t(std::move(connection), log_prefix), parser_(this, limits)
{
}

ipc_t::~ipc_t() = default;

void ipc_t::start(const std::weak_ptr<delegate_t>& client)
{
    client_ = client;
    start_connection();
}

void ipc_t::notify_stop(const boost::system::error_code& reason)
{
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
    if (!reply)
        return false;
    send_data(std::move(*reply));
    return true;
}

// qd::net::stream::basic_connection_t::delegate_t

void ipc_t::on_data(const char* data, std::size_t size)
{
    heard_ = true;
    log("CLIENT ->: ", std::string_view(data, size));
    // The outcome is fixed once a reply is on its way: what follows cannot
    // change it.
    if (replied())
        return;
    parser_.feed(data, size);
}

void ipc_t::on_eof()
{
    if (!heard_) {
        static net::stream::burst_log_t health_log(cf_log_t::Notice);
        stream_frontend::note_health_check(health_log, "rspamd", peer());
        stop(boost::system::error_code());
        return;
    }
    log("EOF");
    // A complete request is answered on the half-closed connection; an
    // incomplete one can never complete.
    if (parser_.status() == protocol_t::status_t::need_more) {
        stop(qz::make_error_code(qz::EC_PROTOCOL_VIOLATION));
        return;
    }
    read_ended();
}

// qd::rspamd::protocol_t::delegate_t

void ipc_t::on_protocol_error(const boost::system::error_code& error)
{
    log("protocol error: ", error.message());
    if (error == qz::make_error_code(qz::EC_LIMIT_REACHED) && !request_type_ && !replied()) {
        // Refused, not malformed: say so, then stop with the limit.
        set_done_reason(error);
        send_unavailable();
        if (connected())
            return;
    }
    stop(error);
}

void ipc_t::on_address(const std::string& address)
{
    log("protocol address: ", address);
    forward([&](delegate_t& client) { client.on_address(address); });
}

void ipc_t::on_helo(const std::string& helo)
{
    log("protocol helo: ", helo);
    forward([&](delegate_t& client) { client.on_helo(helo); });
}

void ipc_t::on_from(const std::string& from)
{
    log("protocol from: ", from);
    forward([&](delegate_t& client) { client.on_from(from); });
}

void ipc_t::on_rcpt(const std::string& rcpt)
{
    log("protocol rcpt: ", rcpt);
    forward([&](delegate_t& client) { client.on_rcpt(rcpt); });
}

void ipc_t::on_command(Command command, std::string& message)
{
    log("protocol command: ", qz::enum_text(command));
    const auto request = [&](ReplyType type) {
        request_type_ = type;
        // The parser's text, which the client takes over.
        forward([&](delegate_t& client) { client.on_request(type, message); });
    };
    switch (command) {
    case CHECK:
        request(REPLY_CHECK);
        break;
    case SYMBOLS:
        request(REPLY_SYMBOLS);
        break;
    case PROCESS:
        request(REPLY_PROCESS);
        break;
    case PING:
        send_pong();
        break;
    default:
        // The parser knows no other keyword; should one appear, end the
        // conversation rather than leave the peer waiting.
        stop(qz::make_error_code(qz::EC_PROTOCOL_VIOLATION));
        break;
    }
}

} // namespace qd::rspamd
