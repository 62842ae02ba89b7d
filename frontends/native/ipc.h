// The native client link: one accepted local connection speaking
// `qd::ClientMessage` / `qd::ServerMessage` over the framed protobuf link
// (4-byte little-endian length, then one message; bodies up to 64 MiB).
//
// `ipc_t` decodes each frame and turns it into calls of its per-field
// operations, implemented by the client: for a CHECK, the fields present in
// the order socket, HELO, MAIL FROM, RCPT TO (non-empty lists only), data,
// then the rule set with the scan options; for a CANCEL, `on_ipc_cancel`.
// A frame that does not parse (a missing required field included), an
// unknown tag, or any exception thrown while a frame is handled ends the
// connection as if the peer had disconnected: the link is closed and
// `on_ipc_error` receives the end-of-file code. Other link failures reach
// `on_ipc_error` with their own code. Everything runs on the I/O thread.
//
// Idle time-out: a connection that sends no frame for `idle_timeout` while
// none of its requests is being processed (`busy`) is closed as if the
// peer had disconnected, with a Notice once per burst of such closes; so is
// one that has sent no frame within `first_command_timeout` of its start.
//
// Connection cap: the link is a member of its server's idle order
// (net/connection_limits.h, `join_idle_order`): `opening` until its first
// frame, then `negotiated`, and `in_transaction` while it has requests
// open; given way to a new connection it ends as if the peer had
// disconnected. Its peer in log lines is "uid " and the connecting user's
// id.
#pragma once

#include "framework/ipc_link.h"
#include "net/connection_limits.h"

#include "mime_scan_report.pb.h"
#include "ostk_client_ipc.pb.h"
#include "quild_client_ipc.pb.h"
#include "rules.pb.h"
#include "socket.pb.h"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

namespace qd::client {

class ipc_t : public cf_ipc_link_t, public net::stream::idle_order_t::member_t {
public:
    using socket_t = boost::asio::local::stream_protocol::socket;

    // The largest frame body either way: one request piece, one reply.
    static constexpr std::uint32_t max_frame_size = 64u * 1024 * 1024;

    // Hands the accepted socket to the link and starts reading.
    void start(std::shared_ptr<socket_t> socket);
    // Takes effect at `start`.
    void set_idle_timeout(std::chrono::milliseconds timeout) noexcept { idle_timeout_ = timeout; }
    void set_first_command_timeout(std::chrono::milliseconds timeout) noexcept { first_command_timeout_ = timeout; }
    // After `start`.
    void join_idle_order(net::stream::idle_order_t& order);

    // READY: `data` only when not empty, `rule_set` only when it has rules or
    // variables, `mime_scan_report` always. Throws EC_BAD_MESSAGE_SIZE
    // ("async_send_message") when the reply cannot be queued.
    void send_ready(std::uint32_t serial, std::string data, qz::RuleSet rule_set, const qd::MimeScanReport& report);
    // ALARM with `error` filled from the exception (code and description).
    void send_alarm(std::uint32_t serial, const std::exception_ptr& error);

protected:
    ipc_t();

    // The request operations, called while a frame is handled.
    virtual std::shared_ptr<ipc_t> get_self() = 0;
    virtual void on_ipc_error(const boost::system::error_code& error) = 0;
    virtual void on_ipc_socket(std::uint32_t serial, const qz::IPSocket& socket) = 0;
    virtual void on_ipc_helostring(std::uint32_t serial, const std::string& helo) = 0;
    virtual void on_ipc_envelope_from(std::uint32_t serial, const std::string& from) = 0;
    virtual void on_ipc_envelope_rcpt(std::uint32_t serial,
                                      const google::protobuf::RepeatedPtrField<std::string>& rcpt) = 0;
    virtual void on_ipc_data(std::uint32_t serial, const std::string& data) = 0;
    // The rule set is the message's own: the receiver may keep it.
    virtual void on_ipc_rule_set(std::uint32_t serial, qz::RuleSet&& rule_set, const ot::ScanOptions& options,
                                 bool block_unchecked) = 0;
    virtual void on_ipc_cancel(std::uint32_t serial) = 0;
    // Whether a request is being processed: the peer waits on us then.
    virtual bool busy() const { return false; }
    // Whether any request is open (being built up or processed).
    virtual bool has_requests() const { return false; }

    // Closes the link and drops the connection's requests, as a link failure
    // with `error` would.
    void fail(const boost::system::error_code& error);

    // An Error line a peer can cause: "<who>(<peer>): " and the parts,
    // through one burst log for every native connection (50 lines per
    // burst of 10 s, then a count).
    template <typename... Parts>
    void note_error(std::string_view who, const Parts&... parts) const
    {
        std::ostringstream text;
        text << who << "(" << peer_text() << "): ";
        (text << ... << parts);
        note_error_line(text.str());
    }

private:
    // cf_basic_ipc_link_t
    void on_message(google::protobuf::io::ZeroCopyInputStream& input) override;
    void on_error(const boost::system::error_code& error) override;
    std::shared_ptr<cf_ipc_link_t> keep_alive() override;

    void note_error_line(const std::string& line) const;
    void dispatch(qd::ClientMessage& message);
    void arm_idle_timer();
    void handle_idle_timer();
    std::chrono::steady_clock::time_point idle_deadline() const;
    // net::stream::idle_order_t::member_t
    bool awaits_peer() const override { return !busy(); }
    std::string peer_text() const override;
    void evict() override;

    std::chrono::milliseconds idle_timeout_ = net::stream::request_idle_timeout;
    std::chrono::milliseconds first_command_timeout_ = net::stream::first_command_timeout;
    std::chrono::steady_clock::time_point started_at_;
    bool heard_ = false;
    std::unique_ptr<boost::asio::steady_timer> idle_timer_;
    std::chrono::steady_clock::time_point last_activity_;
    mutable std::string peer_;
};

// The scan options of a CHECK that carries a rule set: the schema defaults,
// overridden by each of fields 20 to 26 that is present (`cure` never set).
ot::ScanOptions scan_options_of(const qd::ClientMessage& message);

} // namespace qd::client
