// The Ostrel client cache and job handles; see proxy.h.
#include "clients/ostrel/proxy.h"

#include "clients/sibling_log.h"
#include "clients/sibling_request.h"
#include "framework/error.h"
#include "framework/log.h"

namespace qd::ostrel {

proxy_t::proxy_t(std::shared_ptr<ipc_factory_t> factory, std::size_t chunk_size, download_limits_t limits)
    : factory_(std::move(factory)), chunk_size_(chunk_size), limits_(limits)
{
}

proxy_t::~proxy_t()
{
    client_connection_.disconnect();
    for (auto& record : records_)
        reset(record);
    records_.clear();
    client_.reset();
}

std::shared_ptr<client_t> proxy_t::get_client()
{
    if (client_ && client_->is_alive())
        return client_;
    auto client = std::make_shared<client_t>(factory_->create_ipc(), chunk_size_, limits_);
    client_connection_.disconnect();
    // The proxy outlives its clients' emissions: it disconnects in its
    // destructor and in stop.
    client_connection_ = client->subscribe([this](const boost::system::error_code& e) { on_outcome(e); });
    client_ = std::move(client);
    return client_;
}

void proxy_t::on_outcome(const boost::system::error_code& error)
{
    const qz::ErrorCode code = error_to_code(error);
    if (code == status_)
        return;
    status_ = code;
    status_changed();
}

void proxy_t::stop()
{
    stopping_ = true;
    status_changed.disconnect_all_slots();
    client_connection_.disconnect();
    factory_->cancel();
    for (auto& record : records_)
        if (record) {
            record->client->detach_job(record->entry);
            record->deadline->cancel();
        }
}

void proxy_t::reset(record_t& record)
{
    if (!record)
        return;
    record->client->cancel_job(record->entry);
    record.reset();
}

job_t::job_t(std::shared_ptr<proxy_t> proxy) : proxy_(std::move(proxy))
{
    record_ = proxy_->records_.emplace(proxy_->records_.end());
}

job_t::~job_t()
{
    if (!proxy_->stopping_) {
        proxy_t::reset(*record_);
        proxy_->records_.erase(record_);
    }
}

void job_t::start(job_delegate_t& delegate)
{
    auto client = proxy_->get_client();
    proxy_t::reset(*record_);
    record_->emplace();
    proxy_t::held_job_t& job = **record_;
    job.client = client;
    job.owner = &delegate;
    job.deadline = std::make_unique<boost::asio::steady_timer>(proxy_->factory_->io_service());
    client->add_job(job.entry, job);
    // Ostrel is given the scan time-out itself: its own report of a scan
    // that reached it decides, and the deadline ends only a silent agent.
    proxy_->start_deadline(job, clients::deadline_over_limit(delegate.scan_options().scan_timeout_ms()));
}

void proxy_t::start_deadline(held_job_t& job, std::chrono::milliseconds timeout)
{
    job.deadline->expires_after(timeout);
    job.deadline->async_wait(
        [alive = std::weak_ptr<bool>(job.alive), &job, timeout](const boost::system::error_code& error) {
            // A job that is gone took its timer with it; a handler already
            // queued then finds `alive` expired.
            if (!error && alive.lock())
                on_deadline(job, timeout);
        });
}

void proxy_t::on_deadline(held_job_t& job, std::chrono::milliseconds timeout)
{
    if (job.entry.state == job_stopped || !job.entry.delegate)
        return;
    job_delegate_t* owner = job.owner;
    static cf_burst_log_t unanswered = clients::sibling_burst_log(cf_log_t::Warning);
    unanswered.log("Ostrel client: job ", job.entry.serial, " unanswered after ", timeout.count(), " ms");
    // The client is held across the call: the delegate may drop the job.
    std::shared_ptr<client_t> client = job.client;
    // Still waiting for the link: it never became ready, the next job
    // makes a new one.
    if (job.entry.state == job_wait_ready)
        client->retire();
    client->cancel_job(job.entry);
    owner->finished(clients::timed_out());
}

void job_t::cancel() { proxy_t::reset(*record_); }

} // namespace qd::ostrel
