// The thread on which the milter clients of one I/O service compute the
// changes of large processed messages, so that parsing and comparing two
// texts of tens of megabytes never holds the event loop that serves every
// MTA. One per I/O service (an Asio service, created with the first use
// and stopped with the I/O service); the jobs run one at a time and each
// one's outcome comes back to the loop (see rules/conditions/worker_thread.h).
#pragma once

#include "rules/conditions/worker_thread.h"

#include <boost/asio/io_service.hpp>

namespace qd::milter {

class diff_worker_t final : public boost::asio::io_service::service {
public:
    static boost::asio::io_service::id id;

    explicit diff_worker_t(boost::asio::io_service& io_service) : service(io_service), worker_(io_service) {}

    // The I/O service's worker.
    static rules::worker_thread_t& of(boost::asio::io_service& io_service)
    {
        return boost::asio::use_service<diff_worker_t>(io_service).worker_;
    }

private:
    void shutdown() override { worker_.stop(); }

    rules::worker_thread_t worker_;
};

} // namespace qd::milter
