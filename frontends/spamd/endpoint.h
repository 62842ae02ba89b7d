// The spamd protocol endpoint of one spamc connection: one request, one
// reply, then the connection is closed.
//
// Stands between the stream connection (whose delegate it is) and the spamd
// client (its own `delegate_t`). Every received byte goes to the request
// parser; the request is complete when spamc half-closes its side. PING,
// TELL and SKIP are handled here; the six verdict commands go to the client
// with their message, and the client answers through one of the reply
// operations, which write the reply bytes of reply.h through the connection.
// Once the reply has gone out the endpoint closes the connection and tells
// the client `on_stop` with success.
//
// Failures:
// - a malformed request (any parser error but a limit) closes the connection
//   without a reply and tells the client the error;
// - a request past a parser limit (an announced message larger than the
//   daemon holds, too long or too many header lines) is refused: the rest of
//   the input is read and dropped, and at the peer's half-close the endpoint
//   answers EX_UNAVAILABLE (spamc writes its whole message before it reads,
//   so an earlier reply would be lost in a reset), then stops with the limit
//   error;
// - a connection error closes the connection and tells the client.
// The client is told at most once (`on_stop`, its last call); after that, and
// after `stop_down`, nothing more is written and no callback follows.
//
// Lifetime: always owned through a std::shared_ptr (the client holds it);
// the connection holds the endpoint weakly, the endpoint holds the client
// weakly and keeps itself alive across every call into the client.
//
// The message is held once more here for PROCESS and HEADERS only, whose
// replies hand it back when the rules left it unchanged.
#pragma once

#include "frontends/request_head/one_reply_endpoint.h"
#include "frontends/spamd/protocol.h"
#include "frontends/spamd/reply.h"
#include "net/connection.h"

#include "framework/error.h"

#include "spamd.pb.h"

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qd::spamd {

class ipc_t final : public request_head::one_reply_endpoint_t, public protocol_t::delegate_t {
public:
    // Implemented by the spamd client. The endpoint never owns it.
    class delegate_t {
    public:
        // A complete request that needs a verdict; `message` (possibly empty)
        // is valid only during the call, and the client may take it over
        // (a verdict reply gets it back). The client answers later with
        // one reply operation.
        virtual void on_request(ReplyType type, std::string& message) = 0;
        // The endpoint stopped: success after the reply went out, else the
        // reason (protocol error, limit, SKIP's EC_CANCELED, connection
        // error). Called at most once; the last call the client receives.
        virtual void on_stop(const boost::system::error_code& reason) = 0;

    protected:
        ~delegate_t() = default;
    };

    explicit ipc_t(std::shared_ptr<net::stream::basic_connection_t> connection, const protocol_limits_t& limits = {});
    ~ipc_t();

    // Keeps the client weakly and starts reading.
    void start(const std::weak_ptr<delegate_t>& client);
    // endpoint(), stop_down(), stop_up(), stop(): see one_reply_endpoint_t.

    // The command handed to the client, once there is one.
    std::optional<ReplyType> request_type() const { return request_type_; }
    // The connection's share of the message budget (nullptr without one).
    std::shared_ptr<cf_budget_lease_t::account_t> budget_account() const { return parser_.budget_account(); }

    // Replies. The endpoint writes one reply per connection: a second one,
    // or one after the connection was dropped, is logged and dropped.
    void send_pong();
    void send_config_error();
    void send_unavailable();
    // The verdict reply of the request handed to the client, built from
    // `received`, the message as received, and `changed`, the message as
    // the rules left it when they changed it (else null). Returns false,
    // sending nothing, when the request cannot carry the change (see
    // `verdict_reply`) or there was no request; the client then answers
    // EX_CONFIG.
    bool send_verdict(const verdict_t& verdict, std::string received, const std::string* changed);
    // send_data(): see one_reply_endpoint_t.

    // qd::net::stream::basic_connection_t::delegate_t (on_sent and on_error
    // are one_reply_endpoint_t's)
    void on_data(const char* data, std::size_t size) override;
    void on_eof() override;
    // Once the request is in, the peer waits on us: no idle time-out.
    // Once the reply is out, it waits on the peer to take it.
    bool awaits_peer() const override { return !request_type_ || replied(); }
    // A request still coming in counts as an opening connection, and its
    // head has a deadline (net/connection_limits.h).
    net::stream::progress_t progress() const override
    {
        return request_type_ ? net::stream::progress_t::negotiated : net::stream::progress_t::opening;
    }
    bool head_pending() const override { return parser_.head_pending(); }
    // Once the whole message is in, spamc sends only its half-close: the
    // reply carries the acknowledgement.
    bool reply_owed() const override { return request_type_ || parser_.message_read(); }

private:
    // qd::spamd::protocol_t::delegate_t
    void on_protocol_error(const boost::system::error_code& error) override;
    void on_command(Command command, std::string& message) override;

    // qd::request_head::one_reply_endpoint_t
    void notify_stop(const boost::system::error_code& reason) override;

    protocol_t parser_;
    std::weak_ptr<delegate_t> client_;
    std::optional<ReplyType> request_type_;
    // Set when a limit refused the request: the reply waits for end of input.
    boost::system::error_code refusal_;
    bool eof_ = false;
    // Whether the peer sent a byte (a connect-and-close is a health check).
    bool heard_ = false;
};

} // namespace qd::spamd
