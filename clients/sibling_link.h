// The link to a sibling daemon that KoraD names the socket of (Ostrel,
// MelviD, ULM), and the factory that makes such links.
//
// A link asks the factory for the sibling's socket path (all links waiting
// at the same time share one request to KoraD), connects to that local
// stream socket, starts reading frames and reports ready; a failure on the
// way (no path, no socket, a path too long for a local address, a refused
// connect) reaches the delegate's `on_ipc_error` instead, and so does a
// link that is not up within its link-up time (`default_link_up_timeout`:
// KoraD has not answered, or the connect hangs on a sibling that does not
// accept), with ETIMEDOUT: what waits for the link fails at once instead
// of each request waiting out its own deadline. A link made with
// `no_link_up_timeout` has no link-up time: what waits for it ends by its
// own deadline.
//
// The sibling's own link (clients/<sibling>/client_ipc.h) derives from
// `sibling_link_t`, adds its requests and its reply dispatch, and names in
// its traits where the two siblings differ:
//
//   fails_once            a link that told its delegate of a failure lets
//                         go of it, so it hears nothing more (Ostrel);
//                         otherwise the delegate stays until `stop`.
//   held_while_connecting the path and connect completions keep the link
//                         alive (MelviD); otherwise they end with it.
//   no_sigpipe            SO_NOSIGPIPE is set on the socket where the
//                         platform has it (MelviD).
//   ask_failure           when KoraD cannot take the request, this text and
//                         the error are logged and the waiters fail from the
//                         event loop (Ostrel, ULM); nullptr lets the error
//                         leave the call that started the link (MelviD).
//   quiet_connect_failure optional, false when absent: a refused connect
//                         is left to the delegate to log (ULM); otherwise
//                         the link logs it.
//
// A link's frame limits (`max_message_size`, `max_queued_bytes`) follow
// its link-up time in its constructor; the factory passes the ones it was
// made with.
#pragma once

#include "clients/sibling_log.h"
#include "clients/sibling_request.h"
#include "framework/error.h"
#include "framework/ipc_link.h"
#include "framework/log.h"

#include <boost/asio/io_service.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/signals2/signal.hpp>

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <tuple>

namespace qd::clients {

using path_handler_t = std::function<void(const boost::system::error_code&, const std::string& path)>;
// Waits for the sibling's socket path; the connection drops the waiter.
using get_path_t = std::function<boost::signals2::connection(path_handler_t)>;
// Asks KoraD once for the path (the KoraD tie's request); may throw.
using ask_path_t = std::function<void(path_handler_t)>;

// How long a link may take from its start to being connected: a local
// path request and a local connect take far less.
inline constexpr std::chrono::milliseconds default_link_up_timeout{3000};
// A link that may take as long as it needs: no link-up time runs.
inline constexpr std::chrono::milliseconds no_link_up_timeout = std::chrono::milliseconds::max();

// Whether the link logs a connect that failed (see the traits above).
template <typename Traits>
constexpr bool logs_connect_failure()
{
    if constexpr (requires { Traits::quiet_connect_failure; })
        return !Traits::quiet_connect_failure;
    else
        return true;
}

template <typename Ipc, typename Traits>
class sibling_link_t : public Ipc,
                       public cf_ipc_link_t,
                       public std::enable_shared_from_this<sibling_link_t<Ipc, Traits>> {
public:
    using ipc_type = Ipc;
    using delegate_t = typename Ipc::delegate_t;

    sibling_link_t(boost::asio::io_service& io_service, get_path_t get_path,
                   std::chrono::milliseconds up_timeout = default_link_up_timeout,
                   std::uint32_t max_message_size = default_max_message_size,
                   std::uint64_t max_queued_bytes = default_max_queued_bytes)
        : cf_ipc_link_t(max_message_size, max_queued_bytes), io_service_(io_service), get_path_(std::move(get_path)),
          up_timeout_(up_timeout), up_timer_(io_service)
    {
    }
    ~sibling_link_t() override { path_connection_.disconnect(); }

    void start(std::weak_ptr<delegate_t> delegate) final
    {
        delegate_ = std::move(delegate);
        if (up_timeout_ != no_link_up_timeout) {
            up_timer_.expires_after(up_timeout_);
            std::weak_ptr<sibling_link_t> weak = this->shared_from_this();
            up_timer_.async_wait([weak](const boost::system::error_code& error) {
                auto self = weak.lock();
                if (self && !error)
                    self->give_up();
            });
        }
        path_connection_ = get_path_(completion<const std::string&>(&sibling_link_t::on_path));
    }

    // The owner leaves: no delegate call follows. An open link closes now,
    // or, when `closes_when_sent`, once its queued frames went out.
    void stop() final
    {
        boost::system::error_code ignored;
        if (is_open()) {
            if (!closes_when_sent())
                socket_->close(ignored);
        } else if (connecting_socket_) {
            connecting_socket_->close(ignored);
        } else {
            path_connection_.disconnect();
        }
        up_timer_.cancel();
        delegate_.reset();
    }

protected:
    std::shared_ptr<delegate_t> delegate() const { return delegate_.lock(); }

    // Connected and reading, just before the delegate hears `on_ready`.
    virtual void on_connected() {}
    // Whether `stop` leaves an open link to close when its queue runs empty.
    virtual bool closes_when_sent() const { return false; }

    // cf_basic_ipc_link_t
    std::shared_ptr<cf_ipc_link_t> keep_alive() override { return this->shared_from_this(); }
    void on_error(const boost::system::error_code& error) override { delegate_unless(error); }

private:
    // The delegate to go on with; nothing when it is gone, or when `error`
    // ended the link, which it is told of then.
    std::shared_ptr<delegate_t> delegate_unless(const boost::system::error_code& error)
    {
        auto delegate = delegate_.lock();
        if (delegate && error) {
            if (Traits::fails_once)
                delegate_.reset();
            delegate->on_ipc_error(error);
            return nullptr;
        }
        return delegate;
    }

    // `member` of this link as a completion, holding the link or not as
    // the traits say.
    template <typename... Args>
    std::function<void(const boost::system::error_code&, Args...)>
    completion(void (sibling_link_t::*member)(const boost::system::error_code&, Args...))
    {
        if constexpr (Traits::held_while_connecting) {
            auto self = this->shared_from_this();
            return [self, member](const boost::system::error_code& error, Args... args) {
                ((*self).*member)(error, args...);
            };
        } else {
            std::weak_ptr<sibling_link_t> weak = this->shared_from_this();
            return [weak, member](const boost::system::error_code& error, Args... args) {
                if (auto self = weak.lock())
                    ((*self).*member)(error, args...);
            };
        }
    }

    // Not up in time: the path request (which other links may share) is
    // left to answer them, a connect under way is abandoned.
    void give_up()
    {
        if (settled_)
            return;
        settled_ = true;
        path_connection_.disconnect();
        if (connecting_socket_) {
            boost::system::error_code ignored;
            connecting_socket_->close(ignored);
        }
        delegate_unless(clients::timed_out());
    }

    void on_path(const boost::system::error_code& error, const std::string& path)
    {
        path_connection_.disconnect();
        if (settled_)
            return;
        if (error) {
            settled_ = true;
            up_timer_.cancel();
        }
        const auto delegate = delegate_unless(error);
        if (!delegate)
            return;
        path_ = path;
        connecting_socket_ = std::make_shared<socket_type>(io_service_);
        auto connected = completion<>(&sibling_link_t::on_connect);
        boost::system::error_code failure = open_socket();
        boost::asio::local::stream_protocol::endpoint endpoint;
        if (!failure) {
            try {
                endpoint = boost::asio::local::stream_protocol::endpoint(path);
            } catch (const boost::system::system_error& e) {
                // A path too long for a local socket address.
                failure = e.code();
            }
        }
        if (failure) {
            boost::asio::post(io_service_, [connected, failure] { connected(failure); });
            return;
        }
        connecting_socket_->async_connect(endpoint, connected);
    }

    boost::system::error_code open_socket()
    {
        boost::system::error_code failure;
        connecting_socket_->open(boost::asio::local::stream_protocol(), failure);
#ifdef SO_NOSIGPIPE
        if (Traits::no_sigpipe && !failure) {
            const int one = 1;
            if (::setsockopt(connecting_socket_->native_handle(), SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one) != 0)
                failure = boost::system::error_code(errno, boost::system::system_category());
        }
#endif
        return failure;
    }

    void on_connect(const boost::system::error_code& error)
    {
        auto socket = std::move(connecting_socket_);
        if (settled_)
            return;
        settled_ = true;
        up_timer_.cancel();
        if (logs_connect_failure<Traits>() && error && error != boost::asio::error::operation_aborted) {
            // A sibling that refuses every connect is met at every request:
            // one burst log per sibling (per instantiation).
            static cf_burst_log_t connect_failures = sibling_burst_log(cf_log_t::Warning);
            connect_failures.log("Sibling link: cannot connect to ", path_, ": ", error.message());
        }
        const auto delegate = delegate_unless(error);
        if (!delegate)
            return;
        socket_ = std::move(socket);
        start_read();
        on_connected();
        delegate->on_ready();
    }

    boost::asio::io_service& io_service_;
    get_path_t get_path_;
    const std::chrono::milliseconds up_timeout_;
    boost::asio::steady_timer up_timer_;
    // Up, failed or given up: the link-up time no longer runs.
    bool settled_ = false;
    boost::signals2::connection path_connection_;
    std::shared_ptr<socket_type> connecting_socket_;
    std::string path_; // what KoraD named, for the log
    std::weak_ptr<delegate_t> delegate_;
};

// What makes a sibling's links, as its client sees it.
template <typename Ipc>
class sibling_link_source_t {
public:
    virtual ~sibling_link_source_t() = default;
    virtual std::shared_ptr<Ipc> create_ipc() = 0;
    // Links still waiting for the sibling's path are never answered.
    virtual void cancel() = 0;
    // Where the links run.
    virtual boost::asio::io_service& io_service() = 0;
};

// Makes the links of one sibling and fans one path request out to every
// link waiting at the same time. `LinkArgs` are what every link's
// constructor takes after its link-up time (its frame limits).
template <typename Link, typename Factory, typename Traits, typename... LinkArgs>
class sibling_link_factory_t
    : public Factory,
      public std::enable_shared_from_this<sibling_link_factory_t<Link, Factory, Traits, LinkArgs...>> {
public:
    sibling_link_factory_t(boost::asio::io_service& io_service, ask_path_t ask_path,
                           std::chrono::milliseconds link_up_timeout = default_link_up_timeout, LinkArgs... link_args)
        : io_service_(io_service), ask_path_(std::move(ask_path)), link_up_timeout_(link_up_timeout),
          link_args_(std::move(link_args)...)
    {
    }

    // A new link, not started; it holds the factory. A factory no longer
    // owned throws std::bad_weak_ptr.
    std::shared_ptr<typename Link::ipc_type> create_ipc() final
    {
        auto self = this->shared_from_this();
        get_path_t get_path = [self](path_handler_t handler) { return self->get_path(std::move(handler)); };
        return std::apply(
            [&](const LinkArgs&... args) {
                return std::make_shared<Link>(io_service_, std::move(get_path), link_up_timeout_, args...);
            },
            link_args_);
    }

    // Links still waiting for the path are never answered.
    void cancel() final { path_waiters_->disconnect_all_slots(); }
    boost::asio::io_service& io_service() final { return io_service_; }

    // The path function of every link: joins the waiters, asking KoraD
    // only when no request is out already.
    boost::signals2::connection get_path(path_handler_t handler)
    {
        boost::signals2::connection connection = path_waiters_->connect(std::move(handler));
        // A waiter that left (its link stopped) does not end the request
        // already out: the tie takes one request at a time, and a second
        // one would be refused.
        if (!asking_) {
            try {
                ask();
            } catch (...) {
                connection.disconnect();
                throw;
            }
        }
        return connection;
    }

private:
    using waiters_t = boost::signals2::signal<void(const boost::system::error_code&, const std::string&)>;

    void ask()
    {
        auto self = this->shared_from_this();
        const path_handler_t answer = [self](const boost::system::error_code& error, const std::string& path) {
            self->on_path(error, path);
        };
        asking_ = true;
        if constexpr (Traits::ask_failure == nullptr) {
            try {
                ask_path_(answer);
            } catch (...) {
                asking_ = false;
                throw;
            }
        } else {
            try {
                ask_path_(answer);
            } catch (const std::exception& e) {
                // A request KoraD cannot take (no link) fails the waiters
                // from the event loop, as an answer would, never inside the
                // caller.
                const boost::system::error_code code = exception_to_error_code(&e);
                cf_log_t::log(cf_log_t::Error, Traits::ask_failure, e.what());
                boost::asio::post(io_service_, [answer, code] { answer(code, std::string()); });
            }
        }
    }

    void on_path(const boost::system::error_code& error, const std::string& path)
    {
        // Waiters that ask from inside the emission start a new request.
        asking_ = false;
        std::unique_ptr<waiters_t> waiters = std::move(path_waiters_);
        path_waiters_ = std::make_unique<waiters_t>();
        (*waiters)(error, path);
    }

    boost::asio::io_service& io_service_;
    ask_path_t ask_path_;
    const std::chrono::milliseconds link_up_timeout_;
    const std::tuple<LinkArgs...> link_args_;
    std::unique_ptr<waiters_t> path_waiters_ = std::make_unique<waiters_t>();
    bool asking_ = false;
};

} // namespace qd::clients
