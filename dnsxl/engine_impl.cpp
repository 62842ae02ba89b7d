// Zone validation and the scanners of one configuration; see engine.h.
#include "dnsxl/engine_impl.h"

#include "dns/dump.h"
#include "dns/rcode.h"
#include "dns/resolver.h"

#include "framework/log.h"

#include <boost/asio/post.hpp>

#include <sstream>

namespace qd::dnsxl {

namespace dc = qz::dns::client;

namespace {

// Hands out lookup functions for block-list zones and keeps the validation state of each zone in
// `zones_`. A request for a zone whose `expires` lies ahead is answered from the entry; otherwise
// it joins `waiting`, and the first to join starts the test query. `on_validated` sets the new
// expiry and answers those waiting. Test queries and scanner lookups both go through
// `async_resolve`, whose guard drops completions once `shut_down_` is set.
const char* const prefix = "DNSXL: ";

// A record marked A that carries data of another kind, or none, is refused; this is what allows
// `scanner` a static cast on the data.
bool is_in_a(const qz::dns::rrecord_t& record)
{
    return record.type == qz::dns::rtype_t::A && record.rclass == qz::dns::rclass_t::IN &&
           std::dynamic_pointer_cast<qz::dns::a_rrdata_t>(record.data);
}

void log_wrong_record(const qz::dns::rrecord_t& record, const dc::query_t& query)
{
    if (!cf_log_t::enabled(cf_log_t::Error))
        return;
    std::ostringstream text;
    try {
        qz::dns::dump_rrecord(text, record, "");
        text << ". Request is:\n";
        qz::dns::dump_message(text, query.request, "");
    } catch (const std::exception&) {
        // A record too odd to re-encode for its dump: the line says so much.
    }
    cf_log_t::log(cf_log_t::Error, prefix, "Wrong record in response:\n", text.str());
}

} // namespace

engine_t::impl_t::impl_t(boost::asio::io_service& io_service, boost::signals2::signal<void()>& shutdown_signal,
                         std::shared_ptr<dc::query_manager_t> manager, std::shared_ptr<dc::ns_set_t> servers)
    : io_service_(io_service), servers_(std::move(servers)), manager_(std::move(manager))
{
    shutdown_connection_ = shutdown_signal.connect([this] { on_shutdown(); });
}

engine_t::impl_t::~impl_t()
{
    if (!shut_down_)
        manager_->close();
}

void engine_t::impl_t::on_shutdown()
{
    // Set before the manager is closed, so that a completion caused by closing it is dropped by
    // the guard.
    shut_down_ = true;
    zones_.clear();
    shutdown_connection_.disconnect();
    manager_->close();
}

void engine_t::impl_t::async_get_scanner(const std::string& zone, const scanner_handler_t& handler)
{
    if (shut_down_)
        return;
    auto& entry = zones_[zone];
    if (!entry) {
        entry = std::make_shared<scanner_entry_t>();
        entry->expires = std::chrono::steady_clock::now();
    }
    if (std::chrono::steady_clock::now() < entry->expires) {
        boost::asio::post(io_service_, [self = shared_from_this(), zone, entry, handler] {
            if (self->shut_down_)
                return;
            // Checked again, because the entry can expire between the post and this call; the
            // request then validates like a new one.
            if (std::chrono::steady_clock::now() < entry->expires)
                handler(boost::system::error_code(), self->scanner(zone, entry));
            else
                self->start_validation(zone, entry, handler);
        });
        return;
    }
    start_validation(zone, entry, handler);
}

void engine_t::impl_t::start_validation(const std::string& zone, const entry_ptr& entry,
                                        const scanner_handler_t& handler)
{
    // Waiting before the query starts: a validation that fails at once
    // still reaches this handler.
    entry->waiting.push_back(handler);
    // An entry with others waiting has a query under way: three requests in a row make the size 1,
    // 2 and 3, and only the first sends.
    if (entry->waiting.size() != 1)
        return;
    async_resolve("2.0.0.127." + zone, [self = shared_from_this(), zone, entry](const dc::query_ptr& query,
                                                                                const boost::system::error_code& ec) {
        self->on_validated(zone, entry, query, ec);
    });
}

void engine_t::impl_t::on_validated(const std::string& zone, const entry_ptr& entry, const dc::query_ptr& query,
                                    boost::system::error_code ec)
{
    // `query` is null when the name was refused, so it is read only without an error. The first IN
    // A record sets the expiry, 300 seconds ahead for a TTL of 300; a negative TTL counts as 0. On
    // failure `expires` stays in the past, so the next request validates again.
    if (!ec) {
        bool found = false;
        for (const auto& record : query->response.answers) {
            if (is_in_a(record)) {
                entry->expires = std::chrono::steady_clock::now() + std::chrono::seconds(std::max(record.ttl, 0));
                found = true;
                break;
            }
            log_wrong_record(record, *query);
        }
        if (!found)
            ec = qz::dns::make_error_code(qz::dns::ERR_NOT_EXIST);
    }
    if (ec)
        cf_log_t::log(cf_log_t::Error, prefix, "Scanner (", zone, ") validation error: ", ec.message());

    std::vector<scanner_handler_t> waiting;
    // Emptied before the handlers run: one that asks for an expired zone again then starts a new
    // validation instead of joining the one that has ended.
    waiting.swap(entry->waiting);
    const scanner_t made = ec ? scanner_t() : scanner(zone, entry);
    for (const auto& handler : waiting) {
        if (shut_down_)
            return;
        handler(ec, made);
    }
}

scanner_t engine_t::impl_t::scanner(const std::string& zone, const entry_ptr& entry)
{
    // Looks up `two` in zone `bl.test` as `two.bl.test`. The expiry is not checked here, so a
    // scanner already handed out goes on working after it.
    return [self = shared_from_this(), zone, entry](const std::string& name, const scan_handler_t& handler) {
        self->async_resolve(
            name + "." + zone, [handler](const dc::query_ptr& query, const boost::system::error_code& ec) {
                addresses_t addresses;
                if (ec) {
                    handler(ec, addresses);
                    return;
                }
                for (const auto& record : query->response.answers) {
                    if (is_in_a(record))
                        addresses.push_back(std::static_pointer_cast<qz::dns::a_rrdata_t>(record.data)->address);
                    else
                        log_wrong_record(record, *query);
                }
                handler(ec, addresses);
            });
    };
}

void engine_t::impl_t::async_resolve(const std::string& name, const resolve_completion_t& completion)
{
    if (shut_down_)
        return;
    // Holds the implementation until the query ends and tests the flag only then, as shutdown can
    // come while the query runs.
    auto guarded = [self = shared_from_this(), completion](const dc::query_ptr& query,
                                                           const boost::system::error_code& ec) {
        if (!self->shut_down_)
            completion(query, ec);
    };
    dc::query_ptr query;
    try {
        query = dc::query_t::make(name, qz::dns::rtype_t::A, qz::dns::rclass_t::IN, qz::dns::FLAG_RD);
    } catch (const boost::system::system_error& e) {
        // A name the codec refuses fails like any other query, later.
        boost::asio::post(io_service_, [guarded, code = e.code()] { guarded(nullptr, code); });
        return;
    }
    dc::async_resolve(manager_, servers_, query, guarded);
}

} // namespace qd::dnsxl
