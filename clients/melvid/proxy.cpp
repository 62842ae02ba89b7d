// The MelviD proxy and request handle; see proxy.h.
#include "clients/melvid/proxy.h"

namespace qd::melvid {

proxy_t::proxy_t(std::shared_ptr<ipc_factory_t> factory) : factory_(std::move(factory)) {}

proxy_t::~proxy_t()
{
    client_.reset();
    factory_.reset();
    pending_.clear();
}

std::shared_ptr<client_t> proxy_t::get_client()
{
    if (client_ && client_->usable())
        return client_;
    auto ipc = factory_->create_ipc();
    auto client = std::make_shared<client_t>(std::move(ipc));
    client_ = client;
    return client;
}

proxy_t::pending_t::iterator proxy_t::add_node()
{
    return pending_.emplace(pending_.end());
}

void proxy_t::lookup(pending_t::iterator node, bool ad, const std::string& tag, client_t::callback_t callback)
{
    if (stopped_)
        return;
    std::shared_ptr<client_t> client = get_client();
    node->reset();
    node->emplace(client);
    entry_t& entry = **node;
    if (ad)
        client->lookup_ad(entry.record, tag, std::move(callback));
    else
        client->lookup_ldap(entry.record, tag, std::move(callback));
}

void proxy_t::lookup_ad(pending_t::iterator node, const std::string& tag, client_t::callback_t callback)
{
    lookup(node, true, tag, std::move(callback));
}

void proxy_t::lookup_ldap(pending_t::iterator node, const std::string& tag, client_t::callback_t callback)
{
    lookup(node, false, tag, std::move(callback));
}

void proxy_t::forget(pending_t::iterator node)
{
    if (stopped_)
        return;
    pending_.erase(node);
}

void proxy_t::stop()
{
    stopped_ = true;
    if (factory_)
        factory_->cancel();
    for (auto& node : pending_)
        node.reset();
    client_.reset();
}

request_t::request_t(std::shared_ptr<proxy_t> proxy) : proxy_(std::move(proxy)), node_(proxy_->add_node()) {}

request_t::~request_t()
{
    proxy_->forget(node_);
}

void request_t::lookup_ad(const std::string& tag, client_t::callback_t callback)
{
    proxy_->lookup_ad(node_, tag, std::move(callback));
}

void request_t::lookup_ldap(const std::string& tag, client_t::callback_t callback)
{
    proxy_->lookup_ldap(node_, tag, std::move(callback));
}

} // namespace qd::melvid
