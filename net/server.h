// Base of the front-end servers: the listening sockets of one front end,
// in three groups (IPv4 TCP, IPv6 TCP, local sockets), brought in line with
// the wanted endpoints at every configuration.
//
// `configure` stops the listeners whose endpoint is no longer wanted, then
// starts the missing ones in endpoint order (TCP: address, then port, IPv4
// before IPv6; local: path, byte by byte); listeners that stay wanted, and
// every connection accepted before, are left alone. A `start` that throws
// ends `configure` with that exception: what was stopped stays stopped,
// what was started stays, later groups are not touched.
//
// Each accepted socket goes to the derived front end's `accept_client`,
// unless the front end already has `max_connections` live ones (a socket
// counts while anything holds the pointer handed on). Then the connection
// of the front end's idle order (`idle_order`, which the derived front end
// has its connections join) that has made least progress and been idle
// longest gives way, if it has waited on its peer for at least
// `min_idle_to_evict` (a twentieth of that while it has not negotiated, see
// connection_limits.h): it is closed and the
// new one accepted, logged once per burst. When none qualifies, the new
// socket is closed at once, never left in the listen backlog, and logged
// once per burst (burst_log.h), so that the peer, a real MTA among them,
// learns at once instead of after its own time-out. Both cost constant time
// per accept. Accept errors are logged and accepting resumes (see
// acceptor.h); they never end the daemon.
#pragma once

#include "net/acceptor.h"
#include "net/burst_log.h"
#include "net/connection_limits.h"

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <memory>
#include <vector>

namespace qd::net::stream {

template <typename Protocol>
class acceptor_group_t {
public:
    using acceptor_type = acceptor_t<Protocol>;
    using endpoint_t = typename Protocol::endpoint;

    acceptor_group_t(boost::asio::io_context& io, typename acceptor_type::delegate_t* delegate, const char* name)
        : io_(io), delegate_(delegate), name_(name)
    {
    }

    void configure(std::vector<endpoint_t> wanted);
    void stop();
    // The endpoints listened on, in endpoint order.
    std::vector<endpoint_t> endpoints() const;

private:
    boost::asio::io_context& io_;
    typename acceptor_type::delegate_t* delegate_;
    const char* name_;
    std::vector<std::shared_ptr<acceptor_type>> listeners_; // in endpoint order
};

// Lines of a burst of connection errors logged before they are counted.
inline constexpr std::uint64_t connection_error_lines = 5;

class server_t : public acceptor_t<boost::asio::local::stream_protocol>::delegate_t,
                 public acceptor_t<boost::asio::ip::tcp>::delegate_t {
public:
    using tcp_socket_t = boost::asio::ip::tcp::socket;
    using local_socket_t = boost::asio::local::stream_protocol::socket;
    using tcp_endpoint_t = boost::asio::ip::tcp::endpoint;
    using local_endpoint_t = boost::asio::local::stream_protocol::endpoint;

    server_t(boost::asio::io_context& io, const char* name);
    server_t(const server_t&) = delete;
    server_t& operator=(const server_t&) = delete;

    // Logs "<name> server: <message>" at Error; the listener backs off and
    // accepts again.
    void on_accept_error(const boost::system::error_code& error) override;
    void on_accept(const std::shared_ptr<local_socket_t>& socket) override;
    // Stops the listeners that are still open, so that none calls back into
    // a server that is gone.
    virtual ~server_t();
    virtual void accept_client(const std::shared_ptr<tcp_socket_t>& socket) = 0;
    virtual void accept_client(const std::shared_ptr<local_socket_t>& socket) = 0;
    void on_accept(const std::shared_ptr<tcp_socket_t>& socket) override;

    void configure(std::vector<tcp_endpoint_t> ipv4, std::vector<tcp_endpoint_t> ipv6,
                   std::vector<local_endpoint_t> local);
    void stop();

    const char* name() const noexcept { return name_; }
    const connection_limits_t& limits() const noexcept { return limits_; }
    // Takes effect for connections accepted from now on.
    void set_limits(const connection_limits_t& limits) noexcept { limits_ = limits; }
    // Connections accepted and still held.
    std::size_t live_connections() const noexcept { return *live_; }
    std::vector<tcp_endpoint_t> ipv4_endpoints() const { return ipv4_.endpoints(); }
    std::vector<tcp_endpoint_t> ipv6_endpoints() const { return ipv6_.endpoints(); }
    std::vector<local_endpoint_t> local_endpoints() const { return local_.endpoints(); }

protected:
    boost::asio::io_context& io_service() noexcept { return io_; }
    // The order in which connections give way at the cap; see above.
    idle_order_t& idle_order() noexcept { return idle_order_; }
    // For the derived front end: logs a connection closed for being idle,
    // or for sending nothing after its connect, once per burst.
    void note_idle_close(const std::string& peer);
    void note_silent_close(const std::string& peer);
    // The same for one whose request head was not complete in time.
    void note_slow_head_close(const std::string& peer);
    // Where the derived front end's clients log the errors that end their
    // connections (end of file, a protocol violation): the first lines of a
    // burst, then one count, so that a connect-and-close flood costs a few
    // lines, not one per connection. Shared: a client may outlive the server.
    const std::shared_ptr<burst_log_t>& connection_error_log() const noexcept { return error_log_; }

private:
    // The socket as handed on, counted; null when refused and closed.
    template <typename Socket>
    std::shared_ptr<Socket> admit(const std::shared_ptr<Socket>& socket);

    boost::asio::io_context& io_;
    const char* name_;
    connection_limits_t limits_{default_connection_cap(), request_idle_timeout};
    // Shared with each admitted socket's slot, which may outlive the server.
    std::shared_ptr<std::size_t> live_ = std::make_shared<std::size_t>(0);
    idle_order_t idle_order_;
    burst_log_t refused_log_{cf_log_t::Warning};
    burst_log_t evicted_log_{cf_log_t::Warning};
    burst_log_t idle_log_{cf_log_t::Notice};
    burst_log_t silent_log_{cf_log_t::Notice};
    burst_log_t slow_head_log_{cf_log_t::Notice};
    std::shared_ptr<burst_log_t> error_log_ =
        std::make_shared<burst_log_t>(cf_log_t::Error, burst_log_t::default_window, connection_error_lines);
    acceptor_group_t<boost::asio::ip::tcp> ipv4_;
    acceptor_group_t<boost::asio::ip::tcp> ipv6_;
    acceptor_group_t<boost::asio::local::stream_protocol> local_;
};

extern template class acceptor_group_t<boost::asio::ip::tcp>;
extern template class acceptor_group_t<boost::asio::local::stream_protocol>;

} // namespace qd::net::stream
