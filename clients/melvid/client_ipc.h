// The link to MelviD: one framed `mq` protobuf link over a local stream
// socket whose path is asked of KoraD when the link starts (links waiting
// at the same time share one request), and the factory that makes links.
//
// Replies are parsed as `mq::ServerMessage`. A reply with `error` fails
// its lookup with the error's code (category "qz.Error"; code 0, which
// would read as success, as EC_PROTOCOL_VIOLATION); a
// LOOKUP_RESPONSE hands its lines on. Protocol violations end the daemon:
// a frame that does not parse throws EC_BAD_MESSAGE_FORMAT "MelviD IPC", a
// reply without `serial` EC_BAD_MESSAGE_FORMAT, any other reply kind
// EC_MONITOR_IPC_ERROR "MelviD IPC", out of the I/O service. Frames are
// bounded by the link's limit (64 MiB). After `stop` the delegate hears
// nothing more.
//
// A large frame (from `off_loop_frame_bytes`) is not read on the event
// loop: the link copies it and reads it on the worker pool, in a queue of
// its own, and hands its lines on from the loop when that is done, held
// (lines_t::keep) for the reader to go on off the loop. Frames behind it,
// and a failure of the link, wait their turn, so the delegate hears
// everything in the order it came. What the link holds of an answer (the
// frame, then its line views) leases the message budget
// (framework/budget_lease.h) while it is held;
// an answer the budget cannot take fails its lookup alone with
// EC_SCAN_LIMIT_REACHED (one Warning per burst, naming MelviD's socket).
#pragma once

#include "clients/melvid/ipc.h"
#include "clients/sibling_link.h"

#include "framework/budget_lease.h"
#include "workers/pool.h"

#include <memory>
#include <optional>
#include <string>

namespace mq {
class ServerMessage;
}

namespace qd::melvid {

using clients::ask_path_t;
using clients::get_path_t;
using clients::path_handler_t;

// Where the MelviD link differs from the Ostrel one (clients/sibling_link.h).
struct link_traits_t {
    static constexpr bool fails_once = false;
    static constexpr bool held_while_connecting = true;
    static constexpr bool no_sigpipe = true;
    static constexpr const char* ask_failure = nullptr;
};

// From this size on, a frame is read off the loop (a frame of short lines
// takes about a microsecond per hundred bytes to read).
inline constexpr std::size_t off_loop_frame_bytes = 64 * 1024;

class client_ipc_t final : public clients::sibling_link_t<ipc_t, link_traits_t> {
public:
    client_ipc_t(boost::asio::io_service& io_service, get_path_t get_path,
                 std::chrono::milliseconds up_timeout = clients::default_link_up_timeout);

    // ipc_t
    void lookup_ad(std::uint32_t serial, const std::string& tag) override;
    void lookup_ldap(std::uint32_t serial, const std::string& tag) override;

private:
    struct held_t;

    // cf_ipc_link_t
    void on_message(google::protobuf::io::ZeroCopyInputStream& input) override;
    void on_error(const boost::system::error_code& error) override;

    void send_lookup(std::uint32_t serial, bool ad, const std::string& tag);
    void hold(std::string_view frame);
    void on_read(const std::shared_ptr<held_t>& held, const std::exception_ptr& failure);
    void deliver(held_t& held);
    // `refused_bytes`: an answer whose lines the budget refused (0: none).
    void dispatch(const mq::ServerMessage& message, const lines_t& lines, std::uint64_t refused_bytes);
    void refuse(delegate_t& delegate, std::uint32_t serial, std::uint64_t bytes);
    std::string peer() const;

    boost::asio::io_service& io_service_;
    std::shared_ptr<workers::pool_t::queue_t> jobs_;
    // Frames out on the pool, and a failure that waits behind them.
    std::size_t reading_ = 0;
    std::optional<boost::system::error_code> failure_;
};

using client_ipc_factory_t = clients::sibling_link_factory_t<client_ipc_t, ipc_factory_t, link_traits_t>;

} // namespace qd::melvid
