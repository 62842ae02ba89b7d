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
// list, so a reply for a job that is gone is logged and dropped.
//
// A cured size above `max_download_size`, or one memory cannot hold,
// fails that job with EC_BAD_MESSAGE_FORMAT (it is never cut to a smaller
// buffer). A DATA_CHUNK beyond the announced size throws the qz::ErrorCode
// EC_DATA_CORRUPTED out of the event loop.
#pragma once

#include "clients/ostrel/ipc.h"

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

    job_entry_t* next = nullptr;
    job_entry_t* previous = nullptr;
    job_delegate_t* delegate = nullptr;
    std::uint32_t serial = 0;
    std::int32_t state = job_stopped;
    std::vector<char> buffer;
    std::size_t offset = 0;
};

class client_t {
public:
    static constexpr std::uint64_t max_download_size = 256u * 1024 * 1024;

    client_t(std::shared_ptr<ipc_t> ipc, std::size_t chunk_size);
    ~client_t();
    client_t(const client_t&) = delete;
    client_t& operator=(const client_t&) = delete;

    void add_job(job_entry_t& entry, job_delegate_t& delegate);
    // Ends the job without a callback (RESET when the agent knows it).
    void cancel_job(job_entry_t& entry);
    // Ends the job without a callback and without a frame.
    void detach_job(job_entry_t& entry);
    bool is_alive() const;
    boost::signals2::connection subscribe(std::function<void(const boost::system::error_code&)> handler);

    class Impl;

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace qd::ostrel
