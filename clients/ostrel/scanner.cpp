// Scanning the parts of one message; see scanner.h.
#include "clients/ostrel/scanner.h"

#include "framework/budget_lease.h"
#include "framework/error.h"
#include "framework/log.h"
#include "mime/message.h"

namespace qd::scan {

// One part's job and its result in one object. The job keeps a reference to the task as its
// delegate, so a task must not move; `std::list` gives it a fixed address.
class scanner_t::task_t final : public ostrel::job_delegate_t, public scanner_t::scan_report_t {
public:
    task_t(scanner_t& owner, std::shared_ptr<mime::entity_t> e) : owner_(owner), job(owner.proxy_)
    {
        entity = std::move(e);
    }

    // qd::ostrel::job_delegate_t
    const ot::ScanOptions& scan_options() override { return owner_.options_; }
    void get_data(std::vector<char>& data) override
    {
        const std::string body = entity->body();
        data.assign(body.begin(), body.end());
    }
    // The answer is held in the message budget until the scan is done; one
    // the budget cannot take is dropped and fails the part (not checked).
    void set_report(const qz::ScanReport& r) override
    {
        // The size is stored before the lease is asked for, since `lease_answer` sums both sizes.
        // A report of 40 bytes followed by 1000 bytes of data resizes the lease to 40, then to
        // 1040.
        report_bytes_ = r.ByteSizeLong();
        if (lease_answer())
            report = r;
    }
    void set_data(const std::vector<char>& d) override
    {
        data_bytes_ = d.size();
        if (lease_answer())
            data = std::string(d.begin(), d.end());
    }
    void finished(const boost::system::error_code& error) override
    {
        // A job that ended well still fails when its answer was dropped; an error of the job
        // itself is passed on unchanged.
        owner_.on_task_finished(*this, !error && over_budget_ ? qz::make_error_code(qz::EC_LIMIT_REACHED) : error);
    }

    scanner_t& owner_;
    ostrel::job_t job;

private:
    // Refusal is final for the task: report and data are both dropped and the lease released, and
    // a later, smaller answer is refused too, so no half answer is handed on.
    bool lease_answer()
    {
        if (!over_budget_ && answer_.resize(report_bytes_ + data_bytes_))
            return true;
        over_budget_ = true;
        report.reset();
        data.reset();
        answer_.release();
        return false;
    }

    cf_budget_lease_t answer_;
    std::uint64_t report_bytes_ = 0;
    std::uint64_t data_bytes_ = 0;
    bool over_budget_ = false;
};

scanner_t::scanner_t(std::shared_ptr<ostrel::proxy_t> proxy, const ot::ScanOptions& options)
    : proxy_(std::move(proxy)), options_(options)
{
}

scanner_t::~scanner_t()
{
    callback_ = nullptr;
    tasks_.clear();
}

bool scanner_t::add(const std::list<std::shared_ptr<mime::entity_t>>& entities)
{
    // The old tasks end up in `fresh` after the swap and are destroyed on return, which cancels
    // their jobs without a callback.
    std::list<task_t> fresh;
    for (const auto& entity : entities)
        if (!entity->body_empty())
            fresh.emplace_back(*this, entity);
    tasks_.swap(fresh);
    return !tasks_.empty();
}

// With no tasks no callback follows, not even `on_finished`, so the caller has to look at what
// `add` returned.
void scanner_t::start(callback_t& callback)
{
    callback_ = &callback;
    for (auto& task : tasks_) {
        task.job.start(task);
        // Counted after the start, so a job whose start throws is not waited for.
        ++running_;
    }
}

void scanner_t::stop()
{
    // Does nothing before `start` or after an earlier `stop`, as both leave `callback_` null.
    if (!callback_)
        return;
    if (cf_log_t::enabled(cf_log_t::Debug))
        cf_log_t::log(cf_log_t::Debug, "Threats scanner (", "stop", "): ", "stopping ", tasks_.size(), " jobs");
    callback_ = nullptr;
    tasks_.clear();
}

void scanner_t::on_task_finished(task_t& task, const boost::system::error_code& error)
{
    if (error) {
        // The others are cancelled before the callback, which may destroy the scanner. The failing
        // job is left out because its own `finished` call is still running.
        for (auto& other : tasks_)
            if (&other != &task)
                other.job.cancel();
        if (callback_)
            callback_->on_finished(error);
        return;
    }
    // Taken before the callback, because afterwards even reading `alive_` could touch a destroyed
    // scanner.
    std::weak_ptr<char> alive = alive_;
    if (callback_) {
        // By value: the callback may destroy the task with the scanner.
        const scan_report_t report = std::move(static_cast<scan_report_t&>(task));
        callback_->on_scan_report(report);
        if (alive.expired())
            return;
    }
    // Reached only while the scanner lives. Three parts count 3, 2, 1, 0, and the last one reports
    // the end, unless the callback stopped the scan and so cleared `callback_`.
    --running_;
    if (running_ == 0 && callback_)
        callback_->on_finished({});
}

} // namespace qd::scan
