#include "net/acceptor.h"

#include "framework/exception_text.h"
#include "framework/log.h"
#include "net/adopted_socket.h"
#include "net/endpoint_text.h"
#include "net/socket_read.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>

namespace qd::net::stream {

namespace {

using tcp = boost::asio::ip::tcp;
using local = boost::asio::local::stream_protocol;

template <typename Protocol>
constexpr bool is_tcp = std::is_same_v<Protocol, tcp>;

void check(const boost::system::error_code& error, const char* context)
{
    if (error)
        throw boost::system::system_error(error, context);
}

void set_close_on_exec(int fd)
{
    while (::fcntl(fd, F_SETFD, FD_CLOEXEC) == -1) {
        if (errno != EINTR)
            throw boost::system::system_error(errno, boost::system::system_category(), "fcntl()");
    }
}

// Whether something listens on the socket file at `path`: a second daemon
// (or a test) must not take a live daemon's socket away. Non-blocking, so a
// full backlog (EAGAIN) counts as an answer instead of a wait; only a
// refused connection marks a file left by a daemon that died.
bool socket_answers(const std::string& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        ::close(fd);
        return false;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    int result;
    do
        result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    while (result != 0 && errno == EINTR);
    const bool answers = result == 0 || errno == EAGAIN || errno == EINPROGRESS;
    ::close(fd);
    return answers;
}

// What lies at a local socket path before the bind: nothing, or a socket
// file (left by a daemon that died), which is removed. Anything else is
// refused rather than deleted: a wrong path in the configuration must not
// cost a file.
void clear_socket_path(const std::string& path)
{
    namespace fs = boost::filesystem;
    boost::system::error_code error;
    const auto status = fs::symlink_status(path, error);
    if (status.type() == fs::file_not_found)
        return;
    if (error)
        throw fs::filesystem_error("lstat", path, error);
    if (status.type() != fs::socket_file)
        throw fs::filesystem_error("not a socket, refusing to replace it", path,
                                   boost::system::errc::make_error_code(boost::system::errc::file_exists));
    if (socket_answers(path))
        throw fs::filesystem_error("address in use", path,
                                   boost::system::errc::make_error_code(boost::system::errc::address_in_use));
    fs::remove(path);
}

bool lstat_socket(const std::string& path, struct stat& st)
{
    return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

[[noreturn]] void throw_chmod(int err)
{
    throw boost::system::system_error(err, boost::system::system_category(), "chmod()");
}

// Mode 0666 on the socket file just bound, never through a symbolic link
// that someone put in its place.
void set_socket_mode(const std::string& path, const struct stat& bound)
{
    while (::fchmodat(AT_FDCWD, path.c_str(), 0666, AT_SYMLINK_NOFOLLOW) == -1) {
        if (errno == EINTR)
            continue;
        if (errno != ENOTSUP && errno != EOPNOTSUPP)
            throw_chmod(errno);
        // The C library cannot change a mode without following links here
        // (Linux without /proc): chmod, once the path is seen to be still
        // the socket that was bound.
        struct stat now {};
        if (!lstat_socket(path, now) || now.st_dev != bound.st_dev || now.st_ino != bound.st_ino)
            throw_chmod(ELOOP);
        while (::chmod(path.c_str(), 0666) == -1) {
            if (errno != EINTR)
                throw_chmod(errno);
        }
        return;
    }
}

// The I/O library keeps a listener's implementation private; the
// explicit instantiation below, where access is not checked, hands out a
// pointer to the member, so that the wait can be queued on the reactor as
// for a connection's socket.
template <typename Tag, auto Member>
struct member_access_t {
    friend constexpr auto member_of(Tag) { return Member; }
};

struct tcp_listener_impl_t {
    friend constexpr auto member_of(tcp_listener_impl_t);
};
struct local_listener_impl_t {
    friend constexpr auto member_of(local_listener_impl_t);
};

template struct member_access_t<tcp_listener_impl_t, &tcp::acceptor::impl_>;
template struct member_access_t<local_listener_impl_t, &local::acceptor::impl_>;

auto& listener_implementation(tcp::acceptor& acceptor)
{
    return (acceptor.*member_of(tcp_listener_impl_t{})).get_implementation();
}

auto& listener_implementation(local::acceptor& acceptor)
{
    return (acceptor.*member_of(local_listener_impl_t{})).get_implementation();
}

#if defined(BOOST_ASIO_HAS_EPOLL)
struct reactor_epoll_fd_t {
    friend constexpr auto member_of(reactor_epoll_fd_t);
};
template struct member_access_t<reactor_epoll_fd_t, &boost::asio::detail::epoll_reactor::epoll_fd_>;
#endif

// The reactor registers every descriptor edge-triggered: a listener then
// has to accept until the backlog is empty, an accept that finds nothing
// after every turn. Level-triggered, epoll reports the listener at every
// wait while a connection is in the backlog, so that a turn may take what
// it likes and leave the rest. Only the listener's registration changes;
// the reactor's own record of it stays as it was (it would register the
// listener again only for an `async_wait` or after being told of a fork,
// neither of which the daemon does). False where it cannot be done
// (another reactor, or epoll refused).
template <typename Acceptor>
bool set_level_triggered(Acceptor& acceptor, bool level)
{
#if defined(BOOST_ASIO_HAS_EPOLL)
    auto& implementation = listener_implementation(acceptor);
    if (!implementation.reactor_data_)
        return false;
    auto& reactor = boost::asio::use_service<boost::asio::detail::reactor>(
        boost::asio::query(acceptor.get_executor(), boost::asio::execution::context));
    epoll_event event{};
    event.events = EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLPRI | (level ? 0u : std::uint32_t(EPOLLET));
    event.data.ptr = implementation.reactor_data_;
    return ::epoll_ctl(reactor.*member_of(reactor_epoll_fd_t{}), EPOLL_CTL_MOD, implementation.socket_, &event) == 0;
#else
    (void)acceptor;
    (void)level;
    return false;
#endif
}

} // namespace

template <typename Protocol>
acceptor_t<Protocol>::acceptor_t(boost::asio::io_context& io, const char* name)
    : name_(name), socket_(io), retry_timer_(io)
{
}

template <typename Protocol>
acceptor_t<Protocol>::~acceptor_t()
{
    boost::system::error_code ignored;
    if (socket_.is_open())
        socket_.close(ignored);
}

template <typename Protocol>
void acceptor_t<Protocol>::start(const endpoint_t& endpoint, delegate_t* delegate)
{
    cf_log_t::log(cf_log_t::Notice, "Starting ", name_, " server at: ", endpoint_text(endpoint));
    delegate_ = delegate;
    endpoint_ = endpoint;
    open_and_listen();
    start_accepting();
}

template <typename Protocol>
void acceptor_t<Protocol>::open_and_listen()
{
    boost::system::error_code error;
    if constexpr (is_tcp<Protocol>) {
        socket_.open(endpoint_.protocol(), error);
        check(error, "open");
        // Before the bind, where it matters: a restarted daemon must not
        // wait for old connections in TIME_WAIT to clear.
        socket_.set_option(boost::asio::socket_base::reuse_address(true), error);
        check(error, "set_option");
        // An IPv6 listener serves IPv6 only, so that [::]:25 and 0.0.0.0:25
        // may both be configured, as on FreeBSD by default.
        if (endpoint_.protocol() == tcp::v6()) {
            socket_.set_option(boost::asio::ip::v6_only(true), error);
            check(error, "set_option");
        }
        // Accepted sockets take it from the listener where the system
        // passes it on (checked at the first one, see prepare_accepted).
        socket_.set_option(tcp::no_delay(true), error);
        check(error, "set_option");
        ask_for_queued_bytes(socket_);
        socket_.bind(endpoint_, error);
        check(error, "bind");
        socket_.listen(backlog, error);
        check(error, "listen");
        set_close_on_exec(socket_.native_handle());
    } else {
        clear_socket_path(endpoint_.path());
        socket_.open(endpoint_.protocol(), error);
        check(error, "open");
        socket_.bind(endpoint_, error);
        check(error, "bind");
        const std::string path = endpoint_.path();
        struct stat bound {};
        if (lstat_socket(path, bound)) {
            file_device_ = bound.st_dev;
            file_inode_ = bound.st_ino;
            owns_file_ = true;
        }
        socket_.listen(backlog, error);
        check(error, "listen");
        set_close_on_exec(socket_.native_handle());
        const auto actual = socket_.local_endpoint(error);
        check(error, "local_endpoint");
        if (!owns_file_)
            throw_chmod(ENOENT);
        set_socket_mode(actual.path(), bound);
    }
}

template <typename Protocol>
void acceptor_t<Protocol>::start_accepting()
{
    // accept4 must return at once when the backlog is empty.
    boost::system::error_code error;
    socket_.non_blocking(true, error);
    check(error, "ioctl()");
    level_triggered_ = set_level_triggered(socket_, true);
    begin_accept();
}

template <typename Protocol>
void acceptor_t<Protocol>::stop()
{
    if (!socket_.is_open())
        return;
    cf_log_t::log(cf_log_t::Notice, "Stopping ", name_, " server at: ", endpoint_text(endpoint_));
    delegate_ = nullptr;
    retry_timer_.cancel();
    boost::system::error_code error;
    socket_.close(error);
    if constexpr (!is_tcp<Protocol>)
        remove_own_file();
    check(error, "close");
}

template <typename Protocol>
void acceptor_t<Protocol>::remove_own_file() noexcept
{
    if constexpr (!is_tcp<Protocol>) {
        if (!owns_file_)
            return;
        owns_file_ = false;
        const std::string path = endpoint_.path();
        struct stat st {};
        if (lstat_socket(path, st) && st.st_dev == file_device_ && st.st_ino == file_inode_ &&
            ::unlink(path.c_str()) != 0 && errno != ENOENT) {
            const int error = errno;
            try {
                cf_log_t::log(cf_log_t::Warning, "Cannot remove socket file ", path, ": ", std::strerror(error));
            } catch (...) {
            }
        }
    }
}

// Waits until the listener has a connection (no accept is tried before
// epoll reports one). Started after an accept found the backlog empty,
// as the wait's contract asks, or, level-triggered, after a turn that
// took what it tried: epoll reports the listener again while a connection
// is left.
template <typename Protocol>
void acceptor_t<Protocol>::begin_accept()
{
    waiting_self_ = this->shared_from_this();
    ready_.start_on(listener_implementation(socket_), socket_.get_executor());
}

template <typename Protocol>
void acceptor_t<Protocol>::on_ready(void* context, const boost::system::error_code& error, bool run)
{
    auto* acceptor = static_cast<acceptor_t*>(context);
    const auto self = std::move(acceptor->waiting_self_);
    if (!run)
        return;
    if (error) {
        self->handle_accept_error(error);
        return;
    }
    // The first wait on a fresh listener ends at once, before epoll has
    // spoken: accepting then would leave the readiness of what is already
    // in the backlog pending, and have epoll report the listener later
    // ahead of connections that sent their bytes since. It only makes the
    // next wait epoll's.
    if (!self->waited_ && self->ready_.ended_at_start()) {
        self->waited_ = true;
        self->begin_accept();
        return;
    }
    self->waited_ = true;
    self->accept_ready();
}

// Accepts what waits in the backlog, each socket non-blocking and
// close-on-exec from the accept itself, up to `accepts_per_turn`; then the
// rest of the event loop runs before the next ones.
template <typename Protocol>
void acceptor_t<Protocol>::accept_ready()
{
    const std::size_t turn = level_triggered_ ? burst_ : accepts_per_turn;
    for (std::size_t accepted = 0; accepted < turn; ++accepted) {
        if (!socket_.is_open())
            return;
        const int fd = ::accept4(socket_.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue; // a peer that gave up while waiting costs nothing
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                note_turn(accepted, true);
                begin_accept();
                return;
            }
            handle_accept_error(boost::system::error_code(errno, boost::system::system_category()));
            return;
        }
        auto socket = std::make_shared<socket_t>(socket_.get_executor());
        boost::system::error_code error;
        adopted_socket_t<socket_t>::adopt(*socket, endpoint_.protocol(), fd, error);
        if (error) {
            cf_log_t::log(cf_log_t::Error, name_, " acceptor: ", endpoint_text(endpoint_), ": ", error.message());
            continue;
        }
        hand_over(socket);
    }
    if (level_triggered_) {
        // What is left in the backlog is reported again.
        note_turn(turn, false);
        if (socket_.is_open())
            begin_accept();
        return;
    }
    auto self = this->shared_from_this();
    boost::asio::post(socket_.get_executor(), [self] { self->accept_ready(); });
}

// The connections a turn takes, level-triggered: as many as the last turn
// that found the backlog empty took, doubled after each turn that found
// it still full, so that a burst is soon taken in a few turns; from one,
// after a few full turns only, so that connections that come one at a
// time cost one accept each.
template <typename Protocol>
void acceptor_t<Protocol>::note_turn(std::size_t accepted, bool emptied)
{
    if (!level_triggered_)
        return;
    if (emptied) {
        burst_ = std::max<std::size_t>(1, accepted);
        full_turns_ = 0;
        return;
    }
    if (burst_ > 1 || ++full_turns_ >= full_turns_before_growing) {
        burst_ = std::min(burst_ * 2, accepts_per_turn);
        full_turns_ = 0;
    }
}

template <typename Protocol>
void acceptor_t<Protocol>::prepare_accepted(socket_t& socket)
{
    if constexpr (is_tcp<Protocol>) {
        boost::system::error_code error;
        // Linux passes TCP_NODELAY on from the listener: the first accepted
        // socket shows whether this system does, so that later ones cost
        // no call.
        if (!nodelay_checked_) {
            tcp::no_delay inherited;
            socket.get_option(inherited, error);
            nodelay_inherited_ = !error && inherited.value();
            nodelay_checked_ = true;
        }
        if (!nodelay_inherited_)
            socket.set_option(tcp::no_delay(true), error);
        if (error)
            cf_log_t::log(cf_log_t::Warning, name_, " acceptor: ", endpoint_text(endpoint_),
                          ": TCP_NODELAY: ", error.message());
    }
}

template <typename Protocol>
void acceptor_t<Protocol>::hand_over(const std::shared_ptr<socket_t>& socket)
{
    try {
        prepare_accepted(*socket);
        if (delegate_)
            delegate_->on_accept(socket);
    } catch (const std::exception& e) {
        cf_log_t::log(cf_log_t::Error, name_, " acceptor: ", endpoint_text(endpoint_), ": ", exception_text(e));
    }
}

template <typename Protocol>
void acceptor_t<Protocol>::handle_accept_error(const boost::system::error_code& error)
{
    if (!socket_.is_open() || error == boost::asio::error::operation_aborted)
        return;
    cf_log_t::log(cf_log_t::Error, name_, " acceptor: ", endpoint_text(endpoint_), ": ", error.message());
    if (delegate_)
        delegate_->on_accept_error(error);
    // Out of descriptors or buffers: accepting again at once would spin
    // on the same error while connections wait in the backlog, and so
    // would epoll's reports of a level-triggered listener.
    if (level_triggered_)
        level_triggered_ = !set_level_triggered(socket_, false);
    auto self = this->shared_from_this();
    retry_timer_.expires_after(accept_retry_delay);
    retry_timer_.async_wait([self](const boost::system::error_code& waited) {
        if (waited || !self->socket_.is_open())
            return;
        if (!self->level_triggered_)
            self->level_triggered_ = set_level_triggered(self->socket_, true);
        self->accept_ready();
    });
}

template class acceptor_t<boost::asio::ip::tcp>;
template class acceptor_t<boost::asio::local::stream_protocol>;

} // namespace qd::net::stream
