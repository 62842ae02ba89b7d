// Match records and their sets; see matches.h.
#include "rules/conditions/matches.h"

namespace qd::rules {

namespace {

// Collects what matched, by id or for the message as a whole, and combines such records when
// conditions are joined. `merge` on a set is the union and `intersect` keeps what both sides
// cover; both rely on the merging of single records, where lists and flags are joined and simple
// fields keep the value they already have. DNSxL reports are shared between sets and copied only
// when one is to be changed. The two caches at the end hand their records to a caller's function.
template <typename T>
void keep_or_take(boost::optional<T>& mine, const boost::optional<T>& other)
{
    if (!mine && other)
        mine = other;
}

} // namespace

dnsxl_reports_t::dnsxl_reports_t(const std::vector<qz::DNSxLReport>& reports)
{
    reports_.reserve(reports.size());
    for (const auto& report : reports)
        push_back(report);
}

// Copies the report first if another holder shares it: after an `append` the count is 2, so the
// caller gets a copy of its own. Do not keep the reference across a later `append` to another set,
// since a write through it would then show in both. The index is not checked.
qz::DNSxLReport& dnsxl_reports_t::operator[](std::size_t i)
{
    report_ptr& report = reports_[i];
    if (report.use_count() > 1)
        report = std::make_shared<qz::DNSxLReport>(*report);
    return *report;
}

// Held as changeable: operator[] copies a shared report before it hands it
// out, so no holder ever sees another's change.
void dnsxl_reports_t::push_back(std::shared_ptr<const qz::DNSxLReport> report)
{
    reports_.push_back(std::const_pointer_cast<qz::DNSxLReport>(std::move(report)));
}

void dnsxl_reports_t::push_back(const qz::DNSxLReport& report)
{
    // The caller's report is copied once, and later holders share that copy.
    reports_.push_back(std::make_shared<qz::DNSxLReport>(report));
}

void dnsxl_reports_t::append(const dnsxl_reports_t& other)
{
    if (&other == this) {
        // Inserting a vector's own range into itself is not allowed, because growing it
        // invalidates the iterators; hence the copy of the pointers.
        const std::vector<report_ptr> copy = reports_;
        reports_.insert(reports_.end(), copy.begin(), copy.end());
        return;
    }
    reports_.insert(reports_.end(), other.reports_.begin(), other.reports_.end());
}

// Tests whether a field is set, not what it holds: a list that is set but has no entries makes the
// record not empty. A new field must be added here and in `merge`.
bool match_t::empty() const
{
    return !threat && !url_categories && !header_regex && !body_regex && !body_part_header_regex &&
           !attachment_name_regex && !spam_score && !mail_from_regex && !rcpt_to_regex && !rcpt_to_all_regex &&
           !dnsxl && !src_ip;
}

void match_t::merge(const match_t& other)
{
    // Merging a record with itself must change nothing; without this test its DNSxL reports would
    // be doubled.
    if (&other == this)
        return;
    if (threat && other.threat) {
        // Flags are joined by position: 1,0 with 0,1 gives 1,1.
        for (std::size_t i = 0; i < threat->types.size(); ++i)
            threat->types[i] = threat->types[i] || other.threat->types[i];
    } else if (other.threat) {
        threat = other.threat;
    }
    if (url_categories && other.url_categories) {
        for (std::size_t i = 0; i < url_categories->size(); ++i)
            (*url_categories)[i] = (*url_categories)[i] || (*other.url_categories)[i];
    } else if (other.url_categories) {
        url_categories = other.url_categories;
    }
    if (rcpt_to_all_regex && other.rcpt_to_all_regex)
        rcpt_to_all_regex->insert(other.rcpt_to_all_regex->begin(), other.rcpt_to_all_regex->end());
    else if (other.rcpt_to_all_regex)
        rcpt_to_all_regex = other.rcpt_to_all_regex;
    // Reports are appended without a check for duplicates, unlike the recipient patterns above,
    // which are joined as a set.
    if (dnsxl && other.dnsxl)
        dnsxl->append(*other.dnsxl);
    else if (other.dnsxl)
        dnsxl = other.dnsxl;
    // From here the first value wins: a score of 5 merged with one of 7 stays 5. The order of
    // merging therefore matters.
    keep_or_take(header_regex, other.header_regex);
    keep_or_take(body_regex, other.body_regex);
    keep_or_take(body_part_header_regex, other.body_part_header_regex);
    keep_or_take(attachment_name_regex, other.attachment_name_regex);
    keep_or_take(spam_score, other.spam_score);
    keep_or_take(mail_from_regex, other.mail_from_regex);
    keep_or_take(rcpt_to_regex, other.rcpt_to_regex);
    keep_or_take(src_ip, other.src_ip);
}

// Returns null for an unknown id. The pointer leads into the set and is dead once its entry is
// erased, by `intersect` or `clear`.
const match_t* match_set_t::find(const std::string& id) const
{
    auto it = by_id_.find(id);
    return it == by_id_.end() ? nullptr : &it->second;
}

void match_set_t::for_each(const std::function<void(const match_t&)>& fn) const
{
    for (const auto& [id, match] : by_id_)
        fn(match);
    if (message_)
        fn(*message_);
}

void match_set_t::merge(const match_set_t& other)
{
    if (&other == this)
        return;
    for (const auto& [id, match] : other.by_id_) {
        auto it = by_id_.find(id);
        if (it != by_id_.end())
            it->second.merge(match);
        else
            by_id_.emplace(id, match);
    }
    if (other.message_) {
        if (message_)
            message_->merge(*other.message_);
        else
            message_ = other.message_;
    }
}

// A message record counts as covering every id. Take id 1 and a message record here, ids 2 and 3
// and no message record there: 1 is dropped, 2 and 3 are taken over, and the message record goes
// because only one side has it.
void match_set_t::intersect(const match_set_t& other)
{
    if (&other == this)
        return;
    // Must run before the other side's ids are added below; otherwise those would be found again
    // and merged with themselves, doubling their DNSxL reports.
    for (auto it = by_id_.begin(); it != by_id_.end();) {
        auto found = other.by_id_.find(it->first);
        if (found != other.by_id_.end()) {
            it->second.merge(found->second);
            ++it;
        } else if (!other.message_) {
            it = by_id_.erase(it);
        } else {
            ++it;
        }
    }
    if (message_) {
        for (const auto& [id, match] : other.by_id_)
            by_id_.emplace(id, match); // keeps the ids merged above
    }
    // Comes last because the step above still needs to know whether this side had a message
    // record.
    if (message_ && other.message_)
        message_->merge(*other.message_);
    else
        message_.reset();
}

void match_set_t::clear()
{
    by_id_.clear();
    message_.reset();
}

// Gives back a copy of the record, so the caller's result does not depend on what later happens to
// the cache.
boost::optional<ke_cache_t::record_t> ke_cache_t::find(const std::string& id) const
{
    auto it = records_.find(id);
    if (it == records_.end())
        return boost::none;
    return it->second;
}

void ke_cache_t::for_each(
    const std::function<void(const std::string&, const qz::ScanReport&, const std::string&)>& fn) const
{
    for (const auto& [id, record] : records_)
        fn(id, record.report, record.modified_content);
}

// The function gets references to the cached records and must copy what it wants to keep beyond
// the call.
void kuv_cache_t::for_each(const std::function<void(const std::shared_ptr<mime::entity_t>&, const qd::kuv::Report&,
                                                    const std::map<std::string, qd::kuv::Report>&)>& fn) const
{
    for (const auto& record : records_)
        fn(record.entity, record.body, record.headers);
}

} // namespace qd::rules
