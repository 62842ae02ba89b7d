// The anti-spam client: sends whole messages to ULM and hands back its
// spam report.
//
// One object for the life of the process. A check made without a link
// waits while the link (ipc.h) asks the provider (KoraD) for ULM's socket
// path, one request shared by every waiting check, and connects without
// blocking the event loop; the waiting checks then go out in serial order.
// A check made while linked is sent at once. Its message text is dropped
// once it is queued on the link. Every completion is called at most once,
// from the event loop: with the report, or with an error code and an empty
// report when ULM answered with an error (code 0 as well), the path or the
// connect failed, the link failed (every pending check then fails, lower
// serial first), the request could not be queued (too large for a frame,
// or the link's send queue full: that check alone fails with
// EC_BAD_MESSAGE_SIZE) or no answer came within the check's time-out
// (ETIMEDOUT, one Warning line). A withdrawn check is never called.
//
// Serials grow by one per check and wrap past 4294967295 to 0; a serial
// is never handed out while a check holds it or while an answer for it
// may still come on the link (a withdrawn or timed-out check that was
// sent). Replies for serials nobody waits for are ignored. A link that
// leaves `max_unanswered` such serials behind is dropped as failed.
//
// Health: EC_UNKNOWN_STATE at start and after an idle stop, EC_OK while
// linked, the failure's code after a failure; every change is logged at
// Debug and emitted on `state_changed`. The idle timer runs in periods
// counted from the making of each link; a period that ends with nothing
// pending closes the link ("Stopping Antispam client on idle").
// Destroying the client closes the link and drops the pending checks
// without calling them.
#pragma once

#include "clients/antispam/ipc.h"

#include "antispam_client_ipc.pb.h"
#include "error.pb.h"

#include "framework/ipc_link.h"

#include <boost/asio/io_service.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/signals2/signal.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace qd::antispam {

// The idle period and the link's limits; tests shorten them.
struct client_limits_t {
    std::chrono::steady_clock::duration idle_period = std::chrono::seconds(180);
    std::uint32_t max_message_size = cf_ipc_link_t::default_max_message_size;
    std::uint64_t max_queued_bytes = cf_ipc_link_t::default_max_queued_bytes;
    std::size_t max_unanswered = 65536;
};

class antispam_t final : public ipc_t::delegate_t, public std::enable_shared_from_this<antispam_t> {
public:
    using path_handler_t = std::function<void(const boost::system::error_code&, const std::string& path)>;
    using completion_t = std::function<void(const boost::system::error_code&, const ulm::SpamReport&)>;

    // Where ULM listens. The handler is called once, later, with success
    // and the path or with an error and an empty path.
    class ulm_provider_t {
    public:
        virtual ~ulm_provider_t() = default;
        virtual void get_ulm_path(path_handler_t handler) = 0;
    };

    using limits_t = client_limits_t;

    // The two bytes the health test sends.
    static constexpr const char* health_test_message = "\r\n";

    antispam_t(boost::asio::io_service& io_service, ulm_provider_t& provider, limits_t limits = {});
    ~antispam_t() override;
    antispam_t(const antispam_t&) = delete;
    antispam_t& operator=(const antispam_t&) = delete;

    // Starts a check and returns its serial (the handle for `withdraw`).
    // Throws std::runtime_error "Job serial number overflow" when every
    // serial is taken.
    std::uint32_t async_check(std::string message, std::chrono::milliseconds timeout, completion_t completion);
    std::uint32_t async_check(std::string message, completion_t completion);
    // The check's owner gave up: its completion is dropped uncalled, and
    // a late answer for it is ignored.
    void withdraw(std::uint32_t serial);
    // Makes the link when there is none (its outcome shows in `state`).
    void async_check_state();

    qz::ErrorCode state() const noexcept { return state_; }
    boost::signals2::signal<void()> state_changed;

    std::size_t pending_checks() const noexcept { return jobs_.size(); }
    bool linked() const noexcept { return link_ != nullptr; }
    // Bytes of message text the client still holds (checks not yet sent).
    std::size_t held_bytes() const noexcept;
    // For tests: the next serial to hand out.
    void set_next_serial(std::uint32_t serial) noexcept { next_serial_ = serial; }

private:
    struct job_t {
        std::string message;
        completion_t completion;
        std::unique_ptr<boost::asio::steady_timer> deadline;
        bool sent = false;
    };

    // ipc_t::delegate_t
    void on_ready() override;
    void on_spam_report(std::uint32_t serial, const ulm::SpamReport& report) override;
    void on_error(std::uint32_t serial, const qz::Error& error) override;
    void on_ipc_error(const boost::system::error_code& error) override;

    std::uint32_t next_job_serial();
    void obtain_ulm_ipc();
    // Queues the job's request; a job that cannot be queued leaves `jobs_`
    // and fails from the event loop.
    void send_request(std::uint32_t serial);
    void complete(std::uint32_t serial, const boost::system::error_code& error, const ulm::SpamReport& report);
    void on_deadline(std::uint32_t serial, std::chrono::milliseconds timeout);
    // Takes the job out; a sent one keeps its serial until the link goes.
    void forget(std::map<std::uint32_t, job_t>::iterator job);
    void stop_ipc() noexcept;
    void set_state(qz::ErrorCode state);
    void start_idle_timer();
    void on_idle_timer(const boost::system::error_code& error);

    boost::asio::io_service& io_service_;
    boost::asio::steady_timer idle_timer_;
    const limits_t limits_;
    std::shared_ptr<ipc_factory_t> links_;
    // The link that is up.
    std::shared_ptr<ipc_t> link_;
    // The link asking for the path or connecting, until it is up or failed.
    std::shared_ptr<ipc_t> obtaining_;
    std::map<std::uint32_t, job_t> jobs_;
    // Sent serials whose checks are gone while ULM may still answer them.
    std::set<std::uint32_t> unanswered_;
    std::uint32_t next_serial_ = 0;
    qz::ErrorCode state_ = qz::EC_UNKNOWN_STATE;
};

} // namespace qd::antispam
