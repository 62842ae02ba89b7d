// Scan jobs over one Ostrel link.
//
// A job uploads one object in chunks of at most `chunk_size` bytes (one
// chunk each time the link's write queue runs empty, concurrent uploads
// taking turns), asks for the scan, hands the report to its delegate and,
// when the agent cured the object, downloads the cured bytes. A job that
// ends normally is closed on the agent's side with RESET; an ALARM fails
// its job only; a link failure fails every job and kills the client (the
// proxy then makes a new one). Serials run from 1 to 4294967295, then the
// client is dead too.
//
// Re-entrancy: delegate calls may cancel other jobs, destroy this job's
// entry or the last owner of the client. The client holds itself across
// every call and never touches an entry after calling into its delegate;
// replies are matched by serial against the live entries of one state
// list, so a reply for a job that is gone is dropped: without a line for
// a job withdrawn while the agent knew it (the last 65,536 of a client),
// with an Error line (at most 10 per 10 s) for any other.
//
// The cured bytes are held as they arrive: the buffer grows with the
// chunks, never ahead of them beyond the announced size. A cured size
// above the job's limit (`download_limits_t`: the smaller of an absolute
// cap and a multiple of the uploaded object's size), or one memory cannot
// hold, fails that job with EC_BAD_MESSAGE_FORMAT (it is never cut to a
// smaller buffer); one that would take the client's announced downloads
// past their total cap fails with EC_LIMIT_REACHED. A DATA_CHUNK beyond
// the announced size throws the qz::ErrorCode EC_DATA_CORRUPTED out of
// the event loop.
#pragma once

#include "clients/ostrel/ipc.h"

#include "framework/budget_lease.h"

#include <boost/intrusive/list_hook.hpp>
#include <boost/signals2/signal.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace qd::ostrel {

class job_delegate_t {
public:
    virtual ~job_delegate_t() = default;
    virtual const ot::ScanOptions& scan_options() = 0;
    // Fills `data` with the object to upload.
    virtual void get_data(std::vector<char>& data) = 0;
    virtual void set_report(const qz::ScanReport& report) = 0;
    virtual void set_data(const std::vector<char>& data) = 0;
    // The job ended: success, or the ALARM's or the link's code.
    virtual void finished(const boost::system::error_code& error) = 0;
};

enum job_state_t : std::int32_t {
    job_stopped = -1,
    job_wait_ready = 0,
    job_sending = 1,
    job_scanning = 2,
    job_data_requested = 3,
    job_receiving = 4,
};

const char* job_state_name(std::int32_t state) noexcept;

struct job_entry_t {
    job_entry_t() = default;
    job_entry_t(const job_entry_t&) = delete;
    job_entry_t& operator=(const job_entry_t&) = delete;

    // In the list of the job's state; unlinked while Stopped.
    boost::intrusive::list_member_hook<> hook;
    job_delegate_t* delegate = nullptr;
    std::uint32_t serial = 0;
    std::int32_t state = job_stopped;
    std::vector<char> buffer;
    std::size_t offset = 0;
    // The uploaded object's size, and the announced cured size while the
    // cured bytes arrive.
    std::size_t object_size = 0;
    std::size_t announced = 0;
    // The announced cured bytes in the message budget while they arrive.
    cf_budget_lease_t download;
};

// Bounds on cured downloads; tests make them small.
struct download_limits_t {
    std::uint64_t max_size = 256u * 1024 * 1024;
    // A cured object may be at most this many times its original, plus
    // `slack` bytes.
    std::uint64_t growth = 4;
    std::uint64_t slack = 64 * 1024;
    // Announced cured bytes of all downloads of one client at once.
    std::uint64_t max_in_flight = 256u * 1024 * 1024;
};

class client_t {
public:
    static constexpr std::uint64_t max_download_size = download_limits_t{}.max_size;

    client_t(std::shared_ptr<ipc_t> ipc, std::size_t chunk_size, download_limits_t limits = {});
    ~client_t();
    client_t(const client_t&) = delete;
    client_t& operator=(const client_t&) = delete;

    void add_job(job_entry_t& entry, job_delegate_t& delegate);
    // Ends the job without a callback (RESET when the agent knows it).
    void cancel_job(job_entry_t& entry);
    // Ends the job without a callback and without a frame.
    void detach_job(job_entry_t& entry);
    bool is_alive() const;
    // Takes no more jobs (its link never became ready in time); those it
    // holds stay until they end.
    void retire();
    boost::signals2::connection subscribe(std::function<void(const boost::system::error_code&)> handler);

    class Impl;

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace qd::ostrel
