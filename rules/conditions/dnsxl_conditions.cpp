// DNS block-list conditions; see dnsxl_conditions.h.
#include "rules/conditions/dnsxl_conditions.h"
#include "rules/conditions/dnsxl_url_hosts.h"

#include "dnsxl/engine.h"
#include "dnsxl/query_name.h"
#include "dnsxl/registered_domain.h"

#include "dns/rcode.h"
#include "framework/log.h"
#include "mime/message.h"
#include "mime/url_finder.h"

#include <map>
#include <memory>
#include <optional>
#include <set>

namespace qd::rules::conditions {

namespace {

using addresses_t = dnsxl::addresses_t;

const char* const context = "DNSXL";

// Besides its use in `is_answer`, this stands in for the answer to hosts that cannot be asked
// about.
boost::system::error_code not_listed() { return qz::dns::make_error_code(qz::dns::ERR_NOT_EXIST); }

// Success and NXDomain are answers; anything else fails the condition.
bool is_answer(const boost::system::error_code& ec) { return !ec || ec == not_listed(); }

// With mask 0xff and value 2, record 0x7f000002 is a hit and 0x7f000004 is not. A zone with mask 0
// and value 0 takes any record as a hit, and a value with bits outside the mask never matches.
bool is_hit(const qz::DNSxL& zone, uint32_t record) { return (zone.mask() & record) == zone.value(); }

// Records every address of the answer into `report`; the count of hits.
int record_answer(const qz::DNSxL& zone, const addresses_t& addresses, qz::DNSxLReport& report)
{
    int hits = 0;
    for (const auto& address : addresses) {
        const uint32_t number = address.to_uint();
        report.add_record(number);
        hits += is_hit(zone, number);
    }
    return hits;
}

std::string reversed(const boost::asio::ip::address_v4& address)
{
    const auto b = address.to_bytes();
    return std::to_string(b[3]) + "." + std::to_string(b[2]) + "." + std::to_string(b[1]) + "." + std::to_string(b[0]);
}

// Four groups of one to three digits: the groups reversed, as written (no
// range test); otherwise none.
bool reverse_ipv4_literal(const std::string& host, std::string& out)
{
    std::string groups[4];
    int group = 0;
    for (char c : host) {
        if (c == '.') {
            // Refuses a leading or doubled dot and a fourth dot; the second test also keeps
            // `group` within the array for the next digit.
            if (groups[group].empty() || ++group > 3)
                return false;
        } else if (c >= '0' && c <= '9') {
            if (groups[group].size() == 3)
                return false;
            groups[group] += c;
        } else {
            return false;
        }
    }
    if (group != 3 || groups[3].empty())
        return false;
    out = groups[3] + "." + groups[2] + "." + groups[1] + "." + groups[0];
    return true;
}

std::string query_name_of(const std::string& host)
{
    std::string name;
    // Tried first, because a dotted number has no registered domain to reduce to.
    if (reverse_ipv4_literal(host, name))
        return name;
    return dnsxl::utils::surbl::reduce_to_registered_domain(host);
}

// The zone-by-zone walk both conditions share: `start` asks the engine for
// the current zone's scanner and hands it to the derived class's
// `start_checking`; the derived class moves `zone_index_` on, or sets it to
// -1 when the walk ends. A stopped or ended walk drops every late answer.
template <class Derived>
class zone_walk_t : public evaluation_t, public std::enable_shared_from_this<Derived> {
public:
    // Also called by the derived classes for each further zone, with the same `done`.
    // `zone_index_` must name a zone, so the evaluators answer an empty list themselves and never
    // start a walk for it.
    void start(const done_t& done) override
    {
        // The captured `self` keeps the walk alive until the engine answers, even when the caller
        // has let the task go.
        engine_.async_get_scanner(zones_.item(zone_index_).zone(),
                                  [self = this->shared_from_this(), done](const boost::system::error_code& ec,
                                                                          const dnsxl::scanner_t& scanner) {
                                      if (self->zone_index_ < 0)
                                          return;
                                      if (ec) {
                                          self->zone_index_ = -1;
                                          done(utils::make_exception_ptr(ec, context), false);
                                          return;
                                      }
                                      self->start_checking(done, scanner);
                                  });
    }

    // Does not cancel a request in flight; a callback that still comes sees -1 and returns before
    // it touches the caller's reports or matches.
    void stop() override { zone_index_ = -1; }

protected:
    zone_walk_t(const qz::DNSxLList& zones, dnsxl::engine_t& engine) : zones_(zones), engine_(engine) {}

    // Adds the current zone's report on its answer for `resource` to
    // `reports` and gives the answer's count of hits. An error instead of
    // an answer ends the walk and fails the condition: nothing then.
    std::optional<int> take_answer(const done_t& done, const std::string& resource, const boost::system::error_code& ec,
                                   const addresses_t& addresses, std::vector<qz::DNSxLReport>& reports)
    {
        const qz::DNSxL& zone = zones_.item(zone_index_);
        qz::DNSxLReport report;
        report.set_zone(zone.zone());
        report.set_resource(resource);
        if (!is_answer(ec)) {
            // The report of a failed lookup is kept too, with its zone and resource but without
            // records.
            reports.push_back(report);
            zone_index_ = -1;
            done(utils::make_exception_ptr(ec, context), false);
            return std::nullopt;
        }
        const int hits = record_answer(zone, addresses, report);
        reports.push_back(report);
        return hits;
    }

    // A copy, so the walk does not depend on the condition staying alive; the engine is only
    // referred to and must outlive the walk.
    qz::DNSxLList zones_;
    dnsxl::engine_t& engine_;
    int zone_index_ = 0;
};

// Asks one zone at a time and ends at the first hit. With three zones and a hit in the second, two
// reports are made, the third zone is not asked and the answer is true.
class dnsxl_checking_t : public zone_walk_t<dnsxl_checking_t> {
public:
    dnsxl_checking_t(const qz::DNSxLList& zones, dnsxl::engine_t& engine, const boost::asio::ip::address_v4& address,
                     std::vector<qz::DNSxLReport>& reports, match_set_t& matches, bool negative)
        : zone_walk_t(zones, engine), address_(address), reports_(reports), matches_(matches), negative_(negative)
    {
    }

    // zone_walk_t
    void start_checking(const done_t& done, const dnsxl::scanner_t& scanner)
    {
        scanner(reversed(address_),
                [self = shared_from_this(), done](const boost::system::error_code& ec, const addresses_t& addresses) {
                    self->on_answer(done, ec, addresses);
                });
    }

private:
    void on_answer(const done_t& done, const boost::system::error_code& ec, const addresses_t& addresses)
    {
        if (zone_index_ < 0)
            return;
        const std::optional<int> hits = take_answer(done, address_.to_string(), ec, addresses, reports_);
        if (!hits)
            return;
        if (*hits > 0) {
            zone_index_ = -1;
            if (!negative_)
                matches_.add(source_match());
            done(nullptr, true);
            return;
        }
        if (++zone_index_ == zones_.item_size()) {
            zone_index_ = -1;
            if (negative_)
                matches_.add(source_match());
            done(nullptr, false);
            return;
        }
        start(done);
    }

    match_t source_match() const
    {
        match_t match;
        match.src_ip = address_.to_string();
        return match;
    }

    boost::asio::ip::address_v4 address_;
    // References into the caller's state: both must stay alive until `done` is called or the walk
    // is stopped.
    std::vector<qz::DNSxLReport>& reports_;
    match_set_t& matches_;
    bool negative_;
};

// Asks about the hosts of one zone together and moves on when each has its answer. A hit does not
// end the walk: 5 hosts in 2 zones give 10 reports, even if the first host is listed.
class url_host_dnsxl_evalutation_t : public zone_walk_t<url_host_dnsxl_evalutation_t> {
    using host_t = uint32_t;

public:
    url_host_dnsxl_evalutation_t(const qz::DNSxLList& zones, dnsxl::engine_t& engine,
                                 std::shared_ptr<const dnsxl_url_hosts_t> hosts, std::vector<qz::DNSxLReport>& reports,
                                 match_set_t& matches, bool negative)
        : zone_walk_t(zones, engine), hosts_(std::move(hosts)), reports_(reports), matches_(matches),
          negative_(negative)
    {
    }

    // zone_walk_t
    void start_checking(const done_t& done, const dnsxl::scanner_t& scanner)
    {
        const std::string& zone = zones_.item(zone_index_).zone();
        // One query per query name: hosts that reduce to the same
        // registered domain share it.
        std::map<std::string, std::pair<std::string, std::vector<host_t>>> queries;
        // Hosts whose name cannot be asked in this zone. They still get a report, as not listed.
        std::vector<host_t> unusable;
        for (std::size_t i = 0; i < hosts_->size(); ++i) {
            const host_t host = hosts_->at(i);
            const std::string name = query_name_of(hosts_->name(host));
            if (!dnsxl::is_valid_query_name(name, zone)) {
                unusable.push_back(host);
                continue;
            }
            auto& query = queries[dnsxl::query_key(name)];
            // An empty list means the key is new. The first spelling is the one asked; later hosts
            // with the same key only join the list.
            if (query.second.empty())
                query.first = name;
            query.second.push_back(host);
        }
        // The bounds are tested before anything is asked: a message past
        // them is not checked at all.
        try {
            if (queries.size() > max_dnsxl_query_names)
                dnsxl_bound_reached("more than " + std::to_string(max_dnsxl_query_names) +
                                    " registered domains to look up in zone " + zone + " for one message");
            // `reports_` still holds the earlier zones' reports, so this bound is for the whole
            // walk: with 40 hosts, the third zone is tested with 80 + 40.
            if (reports_.size() + hosts_->size() > max_dnsxl_url_reports)
                dnsxl_bound_reached("more than " + std::to_string(max_dnsxl_url_reports) +
                                    " URL host reports for one message");
        } catch (const boost::system::system_error& e) {
            zone_index_ = -1;
            done(utils::make_exception_ptr(e.code(), context), false);
            return;
        }
        // Every host counts before the first query leaves, so that answers
        // given at once cannot complete the zone early.
        pending_ += static_cast<int>(hosts_->size());
        const int zone_index = zone_index_;
        for (auto& [key, query] : queries) {
            // A failed lookup or a stop sets the index to -1. It cannot have moved on to the next
            // zone, as the hosts of this query are still pending.
            if (zone_index_ != zone_index)
                return; // failed at once
            // The callback takes over the host list, because `queries` is gone once this method
            // returns.
            scanner(query.first, [self = shared_from_this(), done, hosts = std::move(query.second)](
                                     const boost::system::error_code& ec, const addresses_t& addresses) {
                // On an error the first host ends the walk and calls `done`; the others then
                // return at the index test, so `done` runs once.
                for (const host_t host : hosts)
                    self->on_answer(done, host, ec, addresses);
            });
        }
        // Last, and without a query. When no host is usable, these calls alone complete the zone.
        for (const host_t host : unusable)
            on_answer(done, host, not_listed(), addresses_t());
    }

private:
    void on_answer(const done_t& done, host_t host, const boost::system::error_code& ec, const addresses_t& addresses)
    {
        if (zone_index_ < 0)
            return;
        // The report names the host as found, not the name that was asked, so hosts sharing a
        // query each get their own.
        const std::optional<int> hits = take_answer(done, hosts_->name(host), ec, addresses, reports_);
        if (!hits)
            return;
        if ((*hits > 0) != negative_) {
            // One copy of the report, shared by every part the host was
            // found in; each part's list grows in place.
            std::shared_ptr<const qz::DNSxLReport> report;
            if (!negative_)
                report = std::make_shared<const qz::DNSxLReport>(reports_.back());
            hosts_->for_each_entity(host, [&](const dnsxl_url_hosts_t::entity_ptr& entity) {
                // With `negative` set, this access is all that happens for the part: its match
                // gets no report here.
                match_t& match = matches_.at(entity->id());
                if (report) {
                    if (!match.dnsxl)
                        match.dnsxl.emplace();
                    match.dnsxl->push_back(report);
                }
            });
        }
        // Summed over hosts and zones, and not reset between zones. A query shared by three hosts
        // counts three times, but only whether the sum is above 0 matters.
        hits_ += *hits;
        // Counts hosts, not queries, and is back at 0 when a zone ends, ready for the next zone's
        // `+=`.
        if (--pending_ > 0)
            return;
        if (++zone_index_ == zones_.item_size()) {
            zone_index_ = -1;
            done(nullptr, hits_ > 0);
            return;
        }
        start(done);
    }

    std::shared_ptr<const dnsxl_url_hosts_t> hosts_;
    std::vector<qz::DNSxLReport>& reports_;
    match_set_t& matches_;
    int pending_ = 0;
    int hits_ = 0;
    bool negative_;
};

} // namespace

evaluation_result_t evaluate_src_ip_dnsxl_in_list(const qz::RuleCondition& condition, dnsxl::engine_t& engine,
                                                  const boost::asio::ip::address& address, match_set_t& matches,
                                                  std::vector<qz::DNSxLReport>& reports)
{
    const auto& zones = condition.src_ip_dnsxl_in_list();
    // With no zone there is nothing to walk, and `start` would ask for item 0 of an empty list.
    if (zones.item_size() == 0) {
        if (condition.negative())
            matches.add(match_t());
        return sync_result(false);
    }
    if (!address.is_v4()) {
        // No IPv4 zone can list it: answered as every zone's NXDomain would.
        cf_log_t::log(cf_log_t::Debug, "DNSXL: ", "IPv6 client ", address.to_string(), " is not listed in IPv4 zones");
        // The match recorded is that of an IPv4 walk without a hit, but no reports are added.
        if (condition.negative()) {
            match_t match;
            match.src_ip = address.to_string();
            matches.add(match);
        }
        return sync_result(false);
    }
    evaluation_result_t result;
    result.task =
        std::make_shared<dnsxl_checking_t>(zones, engine, address.to_v4(), reports, matches, condition.negative());
    return result;
}

evaluation_result_t evaluate_url_host_dnsxl_in_list(const qz::RuleCondition& condition, dnsxl::engine_t& engine,
                                                    mime::message_t& message, std::vector<qz::DNSxLReport>& reports,
                                                    match_set_t& matches, unsigned max_depth,
                                                    const utils::body_urls_t& body_urls)
{
    const auto& zones = condition.url_host_dnsxl_in_list();
    if (zones.item_size() == 0)
        return sync_result(false);
    auto hosts = std::make_shared<dnsxl_url_hosts_t>();
    message.for_each_entity(max_depth, [&](const mime::message_t::entity_ptr& entity) {
        // Comes before the URLs of the entity, because `add` gets just the host and no entity.
        hosts->begin_entity(entity);
        body_urls([&](const std::string&, const std::string& host, const std::string&, const std::string&,
                      const std::string&) { hosts->add(host); },
                  *entity);
    });
    // A walk without hosts would never finish: a zone is completed only by a host's answer, and
    // there would be none.
    if (hosts->empty())
        return sync_result(false);
    hosts->finish();
    evaluation_result_t result;
    result.task = std::make_shared<url_host_dnsxl_evalutation_t>(zones, engine, std::move(hosts), reports, matches,
                                                                 condition.negative());
    return result;
}

// One variable per report, in order, failed lookups included. The reports are copied, so the
// caller may drop its list afterwards.
void add_src_ip_dnsxl_reports(const std::vector<qz::DNSxLReport>& reports,
                              google::protobuf::RepeatedPtrField<qz::RuleVariable>* variables)
{
    for (const auto& report : reports)
        variables->Add()->mutable_src_ip_dnsxl_report()->CopyFrom(report);
}

void add_url_host_dnsxl_reports(const std::vector<qz::DNSxLReport>& reports,
                                google::protobuf::RepeatedPtrField<qz::RuleVariable>* variables)
{
    for (const auto& report : reports)
        variables->Add()->mutable_url_host_dnsxl_report()->CopyFrom(report);
}

} // namespace qd::rules::conditions
