// The Ostrel client cache and job handles; see proxy.h.
#include "clients/ostrel/proxy.h"

#include "framework/error.h"

namespace qd::ostrel {

proxy_t::proxy_t(std::shared_ptr<ipc_factory_t> factory, std::size_t chunk_size)
    : factory_(std::move(factory)), chunk_size_(chunk_size)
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
    auto client = std::make_shared<client_t>(factory_->create_ipc(), chunk_size_);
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
        if (record)
            record->client->detach_job(record->entry);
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
    (*record_)->client = client;
    client->add_job((*record_)->entry, delegate);
}

void job_t::cancel() { proxy_t::reset(*record_); }

} // namespace qd::ostrel
