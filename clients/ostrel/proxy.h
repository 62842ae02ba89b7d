// The Ostrel client cache in front of the scan engine, and job handles.
//
// The proxy makes a client (and its link) for the first job and a new one
// whenever the current client is dead (link failure, serials used up). A
// replaced client lives on while handles of its jobs hold it. The last
// outcome of any client (EC_UNKNOWN_STATE until the first, EC_OK after a
// finished job, the code of an ALARM or a link failure) is the scan
// engine's health state; `status_changed` fires when it changes.
//
// A `job_t` is one job slot: `start` (again) runs a new job, `cancel` and
// the destructor end it without a callback. A job not ended within its
// scan options' time-out and the margin over it (the agent is given that
// time-out itself, and its own report of it comes first:
// `clients::deadline_over_limit`) is cancelled at the agent (RESET where
// it knows the job) and fails with ETIMEDOUT, with one Warning line (once
// per burst); a late answer for it is dropped. After `stop` (the engine's
// destruction) no job callback runs.
#pragma once

#include "clients/ostrel/client.h"

#include "error.pb.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/signals2/signal.hpp>

#include <chrono>
#include <list>
#include <memory>
#include <optional>

namespace qd::ostrel {

class proxy_t {
public:
    proxy_t(std::shared_ptr<ipc_factory_t> factory, std::size_t chunk_size, download_limits_t limits = {});
    ~proxy_t();
    proxy_t(const proxy_t&) = delete;
    proxy_t& operator=(const proxy_t&) = delete;

    std::shared_ptr<client_t> get_client();
    qz::ErrorCode status() const noexcept { return status_; }
    void stop();
    bool stopping() const noexcept { return stopping_; }

    boost::signals2::signal<void()> status_changed;

private:
    friend class job_t;

    // One job as the client sees it: the owner's calls pass through, and
    // its end stops the deadline.
    struct held_job_t final : job_delegate_t {
        const ot::ScanOptions& scan_options() override { return owner->scan_options(); }
        void get_data(std::vector<char>& data) override { owner->get_data(data); }
        void set_report(const qz::ScanReport& report) override { owner->set_report(report); }
        void set_data(const std::vector<char>& data) override { owner->set_data(data); }
        // The owner may drop this job: nothing of it is touched after.
        void finished(const boost::system::error_code& error) override
        {
            deadline->cancel();
            owner->finished(error);
        }

        job_delegate_t* owner = nullptr;
        std::shared_ptr<client_t> client;
        job_entry_t entry;
        std::unique_ptr<boost::asio::steady_timer> deadline;
        // Lives as long as this job: what the deadline's handler checks.
        std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    };
    using record_t = std::optional<held_job_t>;

    static void reset(record_t& record);
    void start_deadline(held_job_t& job, std::chrono::milliseconds timeout);
    static void on_deadline(held_job_t& job, std::chrono::milliseconds timeout);
    void on_outcome(const boost::system::error_code& error);

    std::shared_ptr<ipc_factory_t> factory_;
    std::shared_ptr<client_t> client_;
    std::list<record_t> records_;
    std::size_t chunk_size_;
    download_limits_t limits_;
    bool stopping_ = false;
    boost::signals2::connection client_connection_;
    qz::ErrorCode status_ = qz::EC_UNKNOWN_STATE;
};

class job_t {
public:
    explicit job_t(std::shared_ptr<proxy_t> proxy);
    ~job_t();
    job_t(const job_t&) = delete;
    job_t& operator=(const job_t&) = delete;

    // Exceptions of the client (a link that cannot be made) pass through.
    void start(job_delegate_t& delegate);
    void cancel();

private:
    std::shared_ptr<proxy_t> proxy_;
    std::list<proxy_t::record_t>::iterator record_;
};

} // namespace qd::ostrel
