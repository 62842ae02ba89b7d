// The endpoint of one connection of the line-based rspamd protocol: one
// request, one reply, then the connection is closed, which is what marks the
// end of the reply for the peer.
//
// Stands between the stream connection (whose delegate it is) and the
// rspamd client (its own `delegate_t`). Every received byte goes to the
// request parser, whose envelope lines ("IP", "Helo", "From", "Rcpt") reach
// the client as they are read; the request is complete when its announced
// message has arrived. PING is answered here; CHECK, SYMBOLS and PROCESS go
// to the client with their message, and the client answers through one of
// the reply operations, which write the reply bytes of reply.h through the
// connection. Once the reply has gone out the endpoint closes the
// connection and tells the client `on_stop` with success.
//
// Failures:
// - a malformed request, or a byte after the complete request while no reply
//   is on its way, closes the connection without a reply and tells the
//   client the error; input after the reply was written is dropped;
// - a request past a parser limit (an announced message larger than the
//   daemon holds, too long or too many header lines) is refused at once
//   with EX_UNAVAILABLE, nothing of it is kept, and the endpoint stops with
//   the limit error once the refusal has gone out;
// - end of input before the request is complete closes the connection with
//   EC_PROTOCOL_VIOLATION (the request can never complete); after a
//   complete request it changes nothing, and the reply still goes out on
//   the half-closed connection;
// - a connection error closes the connection and tells the client.
// The client is told at most once (`on_stop`, its last call); after that, and
// after `stop_down`, nothing more is written and no callback follows.
//
// Lifetime: always owned through a std::shared_ptr (the client holds it);
// the connection holds the endpoint weakly, the endpoint holds the client
// weakly and keeps itself alive across every call into the client.
//
// The message is held once more here for PROCESS only, whose reply hands it
// back when the rules left it unchanged.
#pragma once

#include "frontends/request_head/one_reply_endpoint.h"
#include "frontends/rspamd/protocol.h"
#include "frontends/rspamd/reply.h"
#include "net/connection.h"

#include "framework/error.h"

#include "rspamd.pb.h"

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qd::rspamd {

class ipc_t final : public request_head::one_reply_endpoint_t, public protocol_t::delegate_t {
public:
    // Implemented by the rspamd client. The endpoint never owns it. String
    // arguments are valid only during the call.
    class delegate_t {
    public:
        // The endpoint stopped: success after the reply went out, else the
        // reason. Called at most once; the last call the client receives.
        virtual void on_stop(const boost::system::error_code& reason) = 0;
        // The "IP" value, unchecked.
        virtual void on_address(const std::string& address) = 0;
        virtual void on_helo(const std::string& helo) = 0;
        // The sender, angle brackets removed.
        virtual void on_from(const std::string& from) = 0;
        // One recipient, angle brackets removed, in arrival order.
        virtual void on_rcpt(const std::string& rcpt) = 0;
        // The request is complete and asks for a verdict; `message` is
        // valid only during the call, and the client may take it over (a
        // verdict reply gets it back). The client answers later with one
        // reply operation.
        virtual void on_request(ReplyType type, std::string& message) = 0;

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

private:
    // qd::rspamd::protocol_t::delegate_t
    void on_protocol_error(const boost::system::error_code& error) override;
    void on_address(const std::string& address) override;
    void on_helo(const std::string& helo) override;
    void on_from(const std::string& from) override;
    void on_rcpt(const std::string& rcpt) override;
    void on_command(Command command, std::string& message) override;

    // qd::request_head::one_reply_endpoint_t
    void notify_stop(const boost::system::error_code& reason) override;

    // Calls `call` on the client, held for the call, when it still exists.
    template <typename Call>
    void forward(Call&& call);

    protocol_t parser_;
    std::weak_ptr<delegate_t> client_;
    std::optional<ReplyType> request_type_;
    // Whether the peer sent a byte (a connect-and-close is a health check).
    bool heard_ = false;
};

} // namespace qd::rspamd
