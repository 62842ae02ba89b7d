// Scanning the parts of one message through Ostrel: one job per entity
// with a non-empty own body (multipart containers get none), each part's
// result handed to the callback as it arrives, then one `on_finished`.
// The first failing job ends the scan at once with its code (the other
// jobs are cancelled); otherwise it ends after the last report.
//
// Callbacks may destroy the scanner (or stop it): the scanner touches
// nothing of itself or of the task after a callback returns unless it is
// still alive, and hands each report over by value.
#pragma once

#include "clients/ostrel/proxy.h"

#include <boost/optional.hpp>

#include <list>
#include <memory>
#include <string>

namespace qd::mime {
class entity_t;
}

namespace qd::scan {

class scanner_t {
public:
    struct scan_report_t {
        std::shared_ptr<mime::entity_t> entity;
        boost::optional<qz::ScanReport> report;
        boost::optional<std::string> data;
    };

    class callback_t {
    public:
        virtual ~callback_t() = default;
        virtual void on_scan_report(const scan_report_t& report) = 0;
        virtual void on_finished(const boost::system::error_code& error) = 0;
    };

    scanner_t(std::shared_ptr<ostrel::proxy_t> proxy, const ot::ScanOptions& options);
    ~scanner_t();
    scanner_t(const scanner_t&) = delete;
    scanner_t& operator=(const scanner_t&) = delete;

    // Replaces the tasks by one per entity with a body; false when none.
    bool add(const std::list<std::shared_ptr<mime::entity_t>>& entities);
    // Exceptions of the Ostrel client pass through.
    void start(callback_t& callback);
    // No callback follows.
    void stop();

    std::size_t task_count() const noexcept { return tasks_.size(); }

private:
    class task_t;
    void on_task_finished(task_t& task, const boost::system::error_code& error);

    std::list<task_t> tasks_;
    unsigned running_ = 0;
    std::shared_ptr<ostrel::proxy_t> proxy_;
    ot::ScanOptions options_;
    callback_t* callback_ = nullptr;
    // Expires with the scanner: callbacks may destroy it.
    std::shared_ptr<char> alive_ = std::make_shared<char>();
};

} // namespace qd::scan
