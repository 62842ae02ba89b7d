// The MelviD client; see client.h.
#include "clients/melvid/client.h"

#include "clients/sibling_log.h"
#include "framework/log.h"

#include <boost/system/system_error.hpp>

namespace qd::melvid {

namespace {

const char* const prefix = "MelviD client: ";

const char* state_name(int state)
{
    switch (state) {
    case client_t::AdRequest:
        return "AdRequest";
    case client_t::LdapRequest:
        return "LdapRequest";
    case client_t::WaitResponse:
        return "WaitResponse";
    default:
        return "Stopped";
    }
}

// One lasting empty list for the failure callbacks, which take their lines by reference.
const lines_t& no_lines()
{
    static const lines_t empty;
    return empty;
}

} // namespace

// The link is started only once `impl_` exists, as that is the delegate it reports to.
client_t::client_t(std::shared_ptr<ipc_t> ipc) : impl_(std::make_shared<Impl>(ipc)) { ipc->start(impl_); }

client_t::~client_t() { impl_->ipc()->stop(); }

void client_t::lookup_ad(lookup_t& record, const std::string& tag, callback_t callback)
{
    impl_->lookup(record, true, tag, std::move(callback));
}

void client_t::lookup_ldap(lookup_t& record, const std::string& tag, callback_t callback)
{
    impl_->lookup(record, false, tag, std::move(callback));
}

void client_t::cancel(lookup_t& record) { impl_->cancel(record); }

// A next serial of 0 marks the client as used up: `retire`, an IPC error and the counter's wrap
// past 4294967295 each leave it there. `lookup` does not check this itself.
bool client_t::usable() const noexcept { return impl_->next_serial() != 0; }

void client_t::retire() noexcept { impl_->set_next_serial(0); }

// Stops the link, then fails every open lookup as a broken link would. The local copy keeps the
// `Impl` alive if a callback destroys this client.
void client_t::give_up(const boost::system::error_code& error)
{
    auto impl = impl_;
    impl->ipc()->stop();
    impl->on_ipc_error(error);
}

client_t::Impl::Impl(std::shared_ptr<ipc_t> ipc) : ipc_(std::move(ipc)) {}

// The records belong to the callers, so they are only unlinked and marked Stopped, with no
// callback run. Left in their old state, a later `set_state` would erase them from a queue that is
// gone.
client_t::Impl::~Impl()
{
    for (auto& queue : queues_)
        queue.clear_and_dispose([](lookup_t* record) { record->state = Stopped; });
}

// Keeps `state` and queue membership in step: a record is linked in the queue its state names, and
// in none when Stopped. The old state picks the queue to erase from, so it is overwritten last.
void client_t::Impl::set_state(lookup_t& record, int state)
{
    if (cf_log_t::enabled(cf_log_t::Debug))
        cf_log_t::log(cf_log_t::Debug, prefix, "state changing (serial=", record.serial,
                      "): ", state_name(record.state), " -> ", state_name(state));
    if (record.state != Stopped)
        queues_[record.state].erase(queues_[record.state].iterator_to(record));
    if (state != Stopped)
        queues_[state].push_back(record);
    record.state = state;
}

// Either way the record leaves the request queue it was in: to WaitResponse when the link took the
// request, to Stopped when it threw. The loops in `on_ready` end only because of this.
void client_t::Impl::send(lookup_t& record, bool ad)
{
    try {
        if (ad)
            ipc_->lookup_ad(record.serial, record.tag);
        else
            ipc_->lookup_ldap(record.serial, record.tag);
    } catch (const boost::system::system_error& e) {
        // A request the link cannot take (a tag past the frame limit, a
        // send queue at its cap while MelviD does not read) fails alone;
        // thrown from `on_ready` it would leave the event loop.
        static cf_burst_log_t refused = clients::sibling_burst_log(cf_log_t::Error);
        refused.log(prefix, "lookup error: (serial=", record.serial, "): ", e.what());
        auto self = shared_from_this();
        // The record is unlinked and its callback moved out before the call, since the callback
        // may destroy the record or use it for a new lookup.
        set_state(record, Stopped);
        callback_t callback = std::move(record.callback);
        record.callback = nullptr;
        if (callback)
            callback(e.code(), no_lines());
        return;
    }
    set_state(record, WaitResponse);
}

void client_t::Impl::lookup(lookup_t& record, bool ad, const std::string& tag, callback_t callback)
{
    record.tag = tag;
    record.callback = std::move(callback);
    // A record still in use is taken out of its queue first, under its old serial. Its earlier
    // callback has just been replaced and is not called.
    set_state(record, Stopped);
    // Given even when the link is not ready: a queued request keeps this serial until `on_ready`
    // sends it.
    record.serial = next_serial_;
    if (ready_)
        send(record, ad);
    else
        set_state(record, ad ? AdRequest : LdapRequest);
    // Unsigned arithmetic: the value after 4294967295 is 0.
    ++next_serial_;
}

// The request itself may already be with MelviD; its reply then finds no waiting record and is
// dropped.
void client_t::Impl::cancel(lookup_t& record)
{
    set_state(record, Stopped);
    record.callback = nullptr;
}

void client_t::Impl::on_ready()
{
    auto self = shared_from_this();
    ready_ = true;
    // `ready_` is tested each time because a refused send runs a callback, which may give the
    // client up. AD requests all go before LDAP ones, whatever order they were asked in.
    while (ready_ && !queues_[AdRequest].empty())
        send(queues_[AdRequest].front(), true);
    while (ready_ && !queues_[LdapRequest].empty())
        send(queues_[LdapRequest].front(), false);
}

// Looks only among requests already sent, so a cancelled, finished or unknown serial gives null.
client_t::lookup_t* client_t::Impl::find_waiting(std::uint32_t serial)
{
    for (auto& record : queues_[WaitResponse])
        if (record.serial == serial)
            return &record;
    return nullptr;
}

void client_t::Impl::on_lookup_response(std::uint32_t serial, const lines_t& data)
{
    // Holds the `Impl` until this returns, even if the callback drops the client.
    auto self = shared_from_this();
    lookup_t* record = find_waiting(serial);
    if (record == nullptr)
        return;
    set_state(*record, Stopped);
    // The callback may destroy the record, and this client with it.
    callback_t callback = std::move(record->callback);
    record->callback = nullptr;
    if (callback)
        callback(boost::system::error_code(), data);
}

void client_t::Impl::fail_waiting(std::uint32_t serial, const boost::system::error_code& error)
{
    auto self = shared_from_this();
    lookup_t* record = find_waiting(serial);
    if (record == nullptr)
        return;
    set_state(*record, Stopped);
    callback_t callback = std::move(record->callback);
    record->callback = nullptr;
    if (callback)
        callback(error, no_lines());
}

void client_t::Impl::on_lookup_error(std::uint32_t serial, const boost::system::error_code& error)
{
    // Looked up before logging, so an error for a cancelled or unknown serial leaves no line.
    if (find_waiting(serial) == nullptr)
        return;
    static cf_burst_log_t failed = clients::sibling_burst_log(cf_log_t::Error);
    failed.log(prefix, "lookup error: (serial=", serial, "): ", error.message());
    fail_waiting(serial, error);
}

// Fails the lookup as `on_lookup_error` does, but writes no log line.
void client_t::Impl::on_lookup_refused(std::uint32_t serial, const boost::system::error_code& error)
{
    fail_waiting(serial, error);
}

void client_t::Impl::on_ipc_error(const boost::system::error_code& error)
{
    auto self = shared_from_this();
    static cf_burst_log_t failed = clients::sibling_burst_log(cf_log_t::Error);
    failed.log(prefix, "IPC error: ", error.message());
    // Both are set before any callback runs, so a callback already finds `usable` false and a new
    // lookup is not sent on the broken link.
    next_serial_ = 0;
    ready_ = false;
    // A callback may cancel or destroy other records: take the first one
    // of each queue afresh every time.
    for (int state : {AdRequest, LdapRequest, WaitResponse}) {
        // Each pass unlinks the front record before its callback, so the walk holds no iterator
        // that a callback could invalidate.
        while (!queues_[state].empty()) {
            lookup_t& record = queues_[state].front();
            callback_t callback = std::move(record.callback);
            record.callback = nullptr;
            set_state(record, Stopped);
            if (callback)
                callback(error, no_lines());
        }
    }
}

} // namespace qd::melvid
