/*
 * Runs a server's listeners and bounds its open connections. `configure` passes the wanted
 * endpoints to three groups, and each group keeps the listeners still wanted, stops the others and
 * starts what is new. An accepted socket goes through `admit`, which at the limit evicts an idle
 * connection or refuses the newcomer, and then reaches `accept_client` as a pointer whose last
 * release frees its place in the count.
 */
#include "net/server.h"

#include "framework/exception_text.h"
#include "framework/log.h"
#include "net/endpoint_text.h"

#include <algorithm>

namespace qd::net::stream {

namespace {

// Compares a listener with a bare endpoint, so that the ordered list can be searched without
// building a listener for the key.
template <typename Listener>
struct endpoint_less_t {
    template <typename Endpoint>
    bool operator()(const std::shared_ptr<Listener>& listener, const Endpoint& endpoint) const
    {
        return listener->endpoint() < endpoint;
    }
    template <typename Endpoint>
    bool operator()(const Endpoint& endpoint, const std::shared_ptr<Listener>& listener) const
    {
        return endpoint < listener->endpoint();
    }
};

} // namespace

template <typename Protocol>
void acceptor_group_t<Protocol>::configure(std::vector<endpoint_t> wanted)
{
    // `unique` drops only adjacent duplicates, and `binary_search` below needs the order as well.
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());

    // Removal first, so that a dropped endpoint is free before a new one
    // starts.
    std::vector<std::shared_ptr<acceptor_type>> to_stop;
    std::vector<std::shared_ptr<acceptor_type>> kept;
    for (auto& listener : listeners_) {
        // With listeners on A, B and C and wanted B and D, B is kept, A and C are stopped and D is
        // started below. Walking the list in order leaves `kept` sorted.
        if (std::binary_search(wanted.begin(), wanted.end(), listener->endpoint()))
            kept.push_back(std::move(listener));
        else
            to_stop.push_back(std::move(listener));
    }
    // The loop above left null pointers in the list, so it is replaced before any `stop` runs.
    listeners_ = std::move(kept);
    for (const auto& listener : to_stop)
        listener->stop();

    const endpoint_less_t<acceptor_type> less;
    for (const auto& endpoint : wanted) {
        const auto at = std::lower_bound(listeners_.begin(), listeners_.end(), endpoint, less);
        // `lower_bound` gives the first listener not below the endpoint, which may be a different
        // one, hence the test for equality.
        if (at != listeners_.end() && (*at)->endpoint() == endpoint)
            continue;
        auto listener = std::make_shared<acceptor_type>(io_, name_);
        // A start that throws ends the call: listeners started before it stay in the group, the
        // failed one is never listed, and the remaining endpoints are not tried.
        listener->start(endpoint, delegate_);
        // Inserted in place, so that the group stays ordered even when a
        // later start throws.
        listeners_.insert(std::lower_bound(listeners_.begin(), listeners_.end(), endpoint, less), std::move(listener));
    }
}

template <typename Protocol>
void acceptor_group_t<Protocol>::stop()
{
    // The list is emptied before the first `stop`, so a repeated call finds nothing left to do.
    auto listeners = std::move(listeners_);
    listeners_.clear();
    for (const auto& listener : listeners)
        listener->stop();
}

template <typename Protocol>
std::vector<typename acceptor_group_t<Protocol>::endpoint_t> acceptor_group_t<Protocol>::endpoints() const
{
    std::vector<endpoint_t> out;
    for (const auto& listener : listeners_)
        out.push_back(listener->endpoint());
    return out;
}

// The member definitions are in this source file, so users of the header can link only against the
// protocols instantiated here.
template class acceptor_group_t<boost::asio::ip::tcp>;
template class acceptor_group_t<boost::asio::local::stream_protocol>;

server_t::server_t(boost::asio::io_context& io, const char* name)
    : io_(io), name_(name), ipv4_(io, static_cast<acceptor_t<boost::asio::ip::tcp>::delegate_t*>(this), name),
      ipv6_(io, static_cast<acceptor_t<boost::asio::ip::tcp>::delegate_t*>(this), name),
      local_(io, static_cast<acceptor_t<boost::asio::local::stream_protocol>::delegate_t*>(this), name)
{
}

server_t::~server_t()
{
    // An exception leaving a destructor would end the process. Logging may throw as well, hence
    // the inner block.
    try {
        stop();
    } catch (const std::exception& e) {
        try {
            cf_log_t::log(cf_log_t::Error, name_, " server: ", exception_text(e));
        } catch (...) {
        }
    }
}

void server_t::on_accept_error(const boost::system::error_code& error)
{
    cf_log_t::log(cf_log_t::Error, name_, " server: ", error.message());
}

namespace {

// Holds an admitted socket and gives its place back when the last holder of
// the pointer handed on lets go.
template <typename Socket>
class counted_slot_t {
public:
    counted_slot_t(std::shared_ptr<Socket> socket, std::shared_ptr<std::size_t> live)
        : socket_(std::move(socket)), live_(std::move(live))
    {
        // The count is a plain integer, so slots must not be created and dropped on several
        // threads at once. It is held by shared pointer and therefore outlives the server if a
        // connection does.
        ++*live_;
    }
    ~counted_slot_t() { --*live_; }
    // A copy would lower the count twice for a single increment.
    counted_slot_t(const counted_slot_t&) = delete;
    counted_slot_t& operator=(const counted_slot_t&) = delete;

    Socket* get() const noexcept { return socket_.get(); }

private:
    std::shared_ptr<Socket> socket_;
    std::shared_ptr<std::size_t> live_;
};

std::string seconds_text(std::chrono::milliseconds time)
{
    // Fractions are cut off: 1500 ms reads "1 s" and 900 ms reads "0 s".
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(time).count()) + " s";
}

} // namespace

template <typename Socket>
std::shared_ptr<Socket> server_t::admit(const std::shared_ptr<Socket>& socket)
{
    if (*live_ >= limits_.max_connections) {
        const auto limit = std::string(name_) + " server: connection limit of " +
                           std::to_string(limits_.max_connections) + " reached, ";
        // The count is not checked again after an eviction: the newcomer is admitted even if
        // holders of the evicted connection have yet to let go of its place.
        const auto evicted = idle_order_.evict_longest_idle(idle_order_t::clock_t::now(), limits_.min_idle_to_evict,
                                                            opening_min_idle(limits_.min_idle_to_evict));
        if (!evicted) {
            // The peer is read before the close, since a closed socket can no longer name it.
            refused_log_.note(limit + "closing a new connection from " + peer_text(*socket));
            boost::system::error_code ignored;
            socket->close(ignored);
            return nullptr;
        }
        evicted_log_.note(limit + "closing the connection idle longest (" + seconds_text(evicted->idle) +
                          ") for a new one: " + evicted->peer);
    }
    auto slot = std::make_shared<counted_slot_t<Socket>>(socket, live_);
    // The aliasing constructor gives a pointer to the socket that owns the slot, so ordinary
    // socket pointers keep the place taken until the last copy is gone.
    return std::shared_ptr<Socket>(slot, slot->get());
}

void server_t::note_idle_close(const std::string& peer)
{
    // The time logged is the configured timeout, not the measured idle time.
    idle_log_.note(std::string(name_) + " server: closing a connection idle for " + seconds_text(limits_.idle_timeout) +
                   ": " + peer);
}

void server_t::note_silent_close(const std::string& peer)
{
    silent_log_.note(std::string(name_) + " server: closing a connection silent for " +
                     seconds_text(limits_.first_command_timeout) + " since its connect: " + peer);
}

void server_t::note_slow_head_close(const std::string& peer)
{
    slow_head_log_.note(std::string(name_) + " server: closing a connection whose request head is not complete " +
                        seconds_text(limits_.head_timeout) + " after its connect: " + peer);
}

void server_t::on_accept(const std::shared_ptr<local_socket_t>& socket)
{
    // Null means that `admit` has already closed the socket. The admitted pointer must be the one
    // passed on: with `socket` instead, the slot would die at the end of this statement and the
    // connection would go uncounted.
    if (const auto admitted = admit(socket))
        accept_client(admitted);
}

void server_t::on_accept(const std::shared_ptr<tcp_socket_t>& socket)
{
    if (const auto admitted = admit(socket))
        accept_client(admitted);
}

void server_t::configure(std::vector<tcp_endpoint_t> ipv4, std::vector<tcp_endpoint_t> ipv6,
                         std::vector<local_endpoint_t> local)
{
    // If one group throws, the groups after it keep their previous listeners.
    ipv4_.configure(std::move(ipv4));
    ipv6_.configure(std::move(ipv6));
    local_.configure(std::move(local));
}

void server_t::stop()
{
    // Only listeners are stopped here; admitted connections are not closed by this call.
    ipv4_.stop();
    ipv6_.stop();
    local_.stop();
}

} // namespace qd::net::stream
