// The connection lifetime shared by the spamd and rspamd protocol endpoints:
// one request, one reply, then the connection is closed.
//
// The endpoint is the stream connection's delegate. It writes exactly one
// reply per connection (`send_data`; a second one, or one after the
// connection was dropped, is logged and dropped), and once the reply has
// gone out it closes the connection and stops with the reason set by
// `set_done_reason` (success unless a protocol set another). A connection
// error closes the connection and stops with that error.
//
// Stopping is in two halves: `stop_down` closes and drops the connection
// without telling the client; `stop_up` tells the client once, through the
// protocol's `notify_stop`, and forgets it. The protocol endpoint owns its
// client pointer, its parser and the reading side (on_data, on_eof).
//
// Lifetime: always owned through a std::shared_ptr; the connection holds the
// endpoint weakly, and the endpoint keeps itself alive across every call
// that may reach its client.
//
// Every debug line starts with the protocol's prefix (such as "Spamc ipc("),
// the endpoint's address and "): ".
#pragma once

#include "net/connection.h"

#include "framework/error.h"
#include "framework/log.h"

#include <boost/core/noncopyable.hpp>
#include <boost/system/error_code.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qd::request_head {

class one_reply_endpoint_t : private boost::noncopyable,
                             public net::stream::basic_connection_t::delegate_t,
                             public std::enable_shared_from_this<one_reply_endpoint_t> {
public:
    // The connection's endpoint text; empty once the connection is dropped.
    std::string endpoint() const;
    // The client's end of the connection for log lines (net/connection.h),
    // kept when an error stops the endpoint.
    std::string peer() const;

    // Closes and drops the connection; the client is not told.
    void stop_down();
    // Tells the client `on_stop` (once) and forgets it.
    void stop_up(const boost::system::error_code& reason);
    // stop_down, then stop_up.
    void stop(const boost::system::error_code& reason);

    // Writes `data` through the connection as the one reply (handed over
    // to it, not copied).
    void send_data(std::string data);

    // Called once, when the peer has ended its sending side while the
    // conversation goes on (the request is answered on the half-closed
    // connection): no read is pending any more to see the peer go, so the
    // server watches the socket itself from then on.
    void on_read_end(std::function<void()> hook) { read_end_hook_ = std::move(hook); }

    // qd::net::stream::basic_connection_t::delegate_t
    void on_sent() override;
    void on_error(const boost::system::error_code& error) override;

protected:
    // `log_prefix` must outlive the endpoint (a literal).
    one_reply_endpoint_t(std::shared_ptr<net::stream::basic_connection_t> connection, std::string_view log_prefix);
    ~one_reply_endpoint_t();

    // Starts reading from the connection, if there still is one.
    void start_connection();
    // The peer ended its sending side; runs the `on_read_end` hook.
    void read_ended();

    // Tells the client `on_stop` with `reason` when it still exists, and
    // forgets it.
    virtual void notify_stop(const boost::system::error_code& reason) = 0;

    template <typename... Parts>
    void log(const Parts&... parts) const
    {
        cf_log_t::log(cf_log_t::Debug, log_prefix_, static_cast<const void*>(this), "): ", parts...);
    }

    bool connected() const { return connection_ != nullptr; }
    // Whether the one reply has been written.
    bool replied() const { return replied_; }
    // The reason to stop with once the reply has gone out.
    void set_done_reason(const boost::system::error_code& reason) { done_reason_ = reason; }

private:
    std::string_view log_prefix_;
    std::shared_ptr<net::stream::basic_connection_t> connection_;
    boost::system::error_code done_reason_ = qz::make_error_code(qz::EC_OK);
    bool replied_ = false;
    std::string peer_;
    std::function<void()> read_end_hook_;
};

} // namespace qd::request_head
