// The transport between the daemon and the scanning agent Ostrel, as the
// Ostrel client sees it: one link carries the requests of many jobs (told
// apart by `job_id`) and turns every reply frame into one delegate call.
// The link knows nothing of jobs; `client_t` does. The factory makes the
// links; the real one (client_ipc.h) asks KoraD for the agent's path.
#pragma once

#include "clients/sibling_link.h"

#include "ostk_client_ipc.pb.h"
#include "scan_report.pb.h"

#include <boost/asio/io_service.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace qd::ostrel {

class ipc_t {
public:
    class delegate_t {
    public:
        virtual ~delegate_t() = default;
        // Connected and greeted; requests may be sent.
        virtual void on_ready() = 0;
        // The link failed for good (no path, connect failure, read or write
        // error); called at most once.
        virtual void on_ipc_error(const boost::system::error_code& error) = 0;
        // The link's write queue ran empty.
        virtual void on_sent() = 0;
        virtual void on_scan_response(std::uint32_t job_id, const qz::ScanReport& report) = 0;
        virtual void on_data_response(std::uint32_t job_id, std::uint64_t size) = 0;
        // `data` is valid only during the call.
        virtual void on_data_chunk(std::uint32_t job_id, const char* data, std::size_t size) = 0;
        virtual void on_alarm(std::uint32_t job_id, const boost::system::error_code& error) = 0;
    };

    virtual ~ipc_t() = default;
    virtual void start(std::weak_ptr<delegate_t> delegate) = 0;
    // The owner leaves: queued frames still go out, then the link closes;
    // no delegate call follows.
    virtual void stop() = 0;
    virtual void init(std::uint32_t job_id) = 0;
    virtual void data_chunk(std::uint32_t job_id, const char* data, std::size_t size) = 0;
    virtual void scan_request(std::uint32_t job_id, const ot::ScanOptions& options) = 0;
    virtual void get_data_request(std::uint32_t job_id) = 0;
    virtual void reset(std::uint32_t job_id) = 0;
};

// What makes the links (clients/sibling_link.h); the jobs' deadlines run on
// its io_service too.
using ipc_factory_t = clients::sibling_link_source_t<ipc_t>;

} // namespace qd::ostrel
