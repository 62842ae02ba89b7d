// The MelviD proxy and request handle; see proxy.h.
#include "clients/melvid/proxy.h"

#include "clients/sibling_log.h"
#include "framework/log.h"

namespace qd::melvid {

// Each request handle owns one list node, and a lookup fills that node with an entry tying
// together a client, the lookup's record and a deadline timer. An answer cancels the timer; an
// expired deadline fails the lookup itself, or gives up the whole client when the lookup was never
// sent. Emptying or erasing a node destroys its entry, which cancels the record at the client.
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

proxy_t::pending_t::iterator proxy_t::add_node() { return pending_.emplace(pending_.end()); }

void proxy_t::lookup(pending_t::iterator node, bool ad, const std::string& tag, client_t::callback_t callback,
                     std::chrono::milliseconds timeout)
{
    if (stopped_)
        return;
    // Fetched before the node is reset: if making a client throws, the handle's earlier lookup
    // stays in place.
    std::shared_ptr<client_t> client = get_client();
    node->reset();
    node->emplace(client, factory_->io_service());
    entry_t& entry = **node;
    // The answer stops the deadline; the entry is alive while its record
    // calls back.
    client_t::callback_t answered = [&entry, callback = std::move(callback)](const boost::system::error_code& error,
                                                                             const lines_t& lines) {
        entry.deadline.cancel();
        if (callback)
            callback(error, lines);
    };
    // Armed before the lookup is handed over: a ready link that refuses it calls back at once, and
    // that callback may destroy the request and `entry` with it.
    entry.deadline.expires_after(timeout);
    entry.deadline.async_wait(
        [alive = std::weak_ptr<bool>(entry.alive), &entry, timeout](const boost::system::error_code& error) {
            // Cancelling cannot recall a handler already queued, which still runs without error;
            // `alive` then tells whether `entry` still exists, and on_deadline whether its lookup
            // is still open.
            if (!error && alive.lock())
                on_deadline(entry, timeout);
        });
    if (ad)
        client->lookup_ad(entry.record, tag, std::move(answered));
    else
        client->lookup_ldap(entry.record, tag, std::move(answered));
}

void proxy_t::on_deadline(entry_t& entry, std::chrono::milliseconds timeout)
{
    if (entry.record.state == client_t::Stopped || !entry.record.callback)
        return;
    static cf_burst_log_t unanswered = clients::sibling_burst_log(cf_log_t::Warning);
    unanswered.log("MelviD client: lookup unanswered (serial=", entry.record.serial, ") after ", timeout.count(),
                   " ms");
    std::shared_ptr<client_t> client = entry.client;
    if (entry.record.state != client_t::WaitResponse) {
        // Still queued: the link never came up. Every lookup waiting for
        // it fails now (this one among them), not each at its own
        // deadline, and the next lookup makes a new link.
        client->give_up(clients::timed_out());
        return;
    }
    // Moved out first, because the callback may destroy the request; from the call on, nothing
    // here touches `entry`.
    client_t::callback_t callback = std::move(entry.record.callback);
    // Its serial is never handed out again by this client: a late answer
    // finds no lookup waiting.
    client->cancel(entry.record);
    static const lines_t no_lines;
    callback(clients::timed_out(), no_lines);
}

void proxy_t::lookup_ad(pending_t::iterator node, const std::string& tag, client_t::callback_t callback,
                        std::chrono::milliseconds timeout)
{
    lookup(node, true, tag, std::move(callback), timeout);
}

void proxy_t::lookup_ldap(pending_t::iterator node, const std::string& tag, client_t::callback_t callback,
                          std::chrono::milliseconds timeout)
{
    lookup(node, false, tag, std::move(callback), timeout);
}

void proxy_t::forget(pending_t::iterator node)
{
    if (stopped_)
        return;
    pending_.erase(node);
}

void proxy_t::stop()
{
    // Set before the nodes are emptied: destroying a callback may destroy a request it owns, and
    // forget() must not then erase a node under the loop below.
    stopped_ = true;
    if (factory_)
        factory_->cancel();
    for (auto& node : pending_)
        node.reset();
    client_.reset();
}

// `proxy_` must stay declared before `node_`, whose initializer reads the member after the
// parameter was moved from.
request_t::request_t(std::shared_ptr<proxy_t> proxy) : proxy_(std::move(proxy)), node_(proxy_->add_node()) {}

request_t::~request_t() { proxy_->forget(node_); }

void request_t::lookup_ad(const std::string& tag, client_t::callback_t callback, std::chrono::milliseconds timeout)
{
    proxy_->lookup_ad(node_, tag, std::move(callback), timeout);
}

void request_t::lookup_ldap(const std::string& tag, client_t::callback_t callback, std::chrono::milliseconds timeout)
{
    proxy_->lookup_ldap(node_, tag, std::move(callback), timeout);
}

} // namespace qd::melvid
