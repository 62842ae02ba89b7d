// Threat-category conditions; see threat_conditions.h.
#include "rules/conditions/threat_conditions.h"

#include "rules/conditions/category_keywords.h"

#include "clients/ostrel/report_functions.h"
#include "clients/ostrel/scan_engine.h"
#include "framework/error.h"
#include "framework/log.h"
#include "framework/scan_error.h"
#include "mime/message.h"
#include "mime/url_finder.h"

#include <list>

namespace qd::rules::conditions {

namespace {

// Decides whether a message's parts carry threats of the types a condition lists, judging each
// part by its scan report. The evaluation walks the entities that have a body, answers from
// `ke_cache_t` where it can, and gives the rest as one batch to a scanner owned by
// `threat_category_t`. Both routes turn a report into `threat_flags_t`, record the part's match
// and merge the flags into one running set, from which the value is taken at the end. That value
// is the raw one: `negative` decides only which matches are recorded. The cache and the match set
// are held by reference, so they must outlive a running task.
threat_flags_t wanted_flags(const qz::RuleCondition& condition)
{
    threat_flags_t flags{};
    // Type numbers index the flags directly, so 0 and anything from 9 up is dropped: a list of 4,
    // 5 and 12 sets slots 4 and 5.
    for (int type : condition.threat_category_in_list().item())
        if (type > 0 && type < static_cast<int>(flags.size()))
            flags[static_cast<std::size_t>(type)] = true;
    return flags;
}

bool any(const threat_flags_t& flags)
{
    for (bool f : flags)
        if (f)
            return true;
    return false;
}

threat_flags_t both(const threat_flags_t& a, const threat_flags_t& b)
{
    threat_flags_t out{};
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = a[i] && b[i];
    return out;
}

void add_to(threat_flags_t& into, const threat_flags_t& flags)
{
    for (std::size_t i = 0; i < into.size(); ++i)
        into[i] = into[i] || flags[i];
}

// A negative condition records an empty match for every part without a
// listed threat; a positive one the hit types, the report and the cured
// content for every part with one.
void record_match(match_set_t& matches, const std::string& id, bool negative, const threat_flags_t& hit,
                  const qz::ScanReport& report, const boost::optional<std::string>& cured)
{
    // One comparison serves both signs: a positive condition leaves when nothing hit (false ==
    // false), a negative one when something did (true == true).
    if (any(hit) == negative)
        return;
    match_t match;
    if (!negative) {
        threat_match_t threat;
        threat.types = hit;
        threat.modified_content = cured;
        threat.report.CopyFrom(report);
        match.threat = std::move(threat);
    }
    matches.add(id, match);
}

// Reports come in one part at a time through `on_scan_report`, and the evaluation ends either
// there, on a blocking scan error, or in `on_finished`. Both ends take `done_` out before calling
// it, so it is called at most once.
class threat_category_t final : public evaluation_t, public scan::scanner_t::callback_t {
public:
    threat_category_t(std::unique_ptr<scan::scanner_t> scanner, const qz::RuleCondition& condition,
                      const threat_flags_t& found, const threat_flags_t& wanted, ke_cache_t& cache,
                      match_set_t& matches, bool block_unchecked)
        : scanner_(std::move(scanner)), condition_(condition), found_(found), wanted_(wanted), cache_(cache),
          matches_(matches), block_unchecked_(block_unchecked), negative_(condition.negative())
    {
    }

    // qd::rules::evaluation_t
    void start(const done_t& done) override
    {
        // Stored before the scanner starts, so that a callback has it from the first moment.
        done_ = done;
        scanner_->start(*this);
    }
    void stop() override { scanner_->stop(); }

private:
    // qd::scan::scanner_t::callback_t
    void on_scan_report(const scan::scanner_t::scan_report_t& part) override;
    void on_finished(const boost::system::error_code& error) override;

    std::unique_ptr<scan::scanner_t> scanner_;
    // A copy, because the caller's condition may be a temporary, as in
    // `evaluate_threat_category_answer`, and is read again when the scan finishes.
    qz::RuleCondition condition_;
    // Starts with what the cached parts gave, so the final value covers them as well as the
    // scanned ones.
    threat_flags_t found_;
    threat_flags_t wanted_;
    done_t done_;
    ke_cache_t& cache_;
    match_set_t& matches_;
    bool block_unchecked_;
    bool negative_;
};

void threat_category_t::on_scan_report(const scan::scanner_t::scan_report_t& part)
{
    // Such a part leaves no match and no cache entry, so a later condition will send it for
    // scanning again.
    if (!part.report)
        return;
    const qz::ScanReport& report = *part.report;
    const std::string id = part.entity->id();
    if (block_unchecked_) {
        // Checked before anything is recorded: the failing part gets neither a match nor a cache
        // entry, while parts reported earlier keep theirs.
        if (const int error = find_scan_error(report)) {
            if (cf_log_t::enabled(cf_log_t::Info))
                cf_log_t::log(cf_log_t::Info, "scanning error: ", qz::enum_text(*qz::ScanError_descriptor(), error));
            // What the part knew is copied above: stopping destroys it.
            scanner_->stop();
            // A moved-from function object need not be empty, so it is cleared explicitly. Nothing
            // of this object is used after the call, which may let go of it.
            auto done = std::move(done_);
            done_ = nullptr;
            if (done)
                done(utils::make_exception_ptr(qz::make_error_code(scan_error_to_code(error)), ""), false);
            return;
        }
    }
    threat_flags_t flags{};
    scan::collect_virus_types(report, flags);
    // The match names the part as the MIME model does; the cache keeps
    // the report as Ostrel sent it.
    qz::ScanReport named(report);
    named.set_object(part.entity->name());
    record_match(matches_, id, negative_, both(flags, wanted_), named, part.data);
    // All the flags are merged, not just the wanted ones; `has_threat_type` applies the
    // condition's list at the end.
    add_to(found_, flags);
    cache_.insert(id, ke_cache_t::record_t{report, part.data ? *part.data : std::string()});
}

void threat_category_t::on_finished(const boost::system::error_code& error)
{
    // An error makes the value false whatever the parts reported before it.
    const bool result = !error && has_threat_type(condition_, found_);
    auto done = std::move(done_);
    done_ = nullptr;
    if (done)
        done(utils::make_exception_ptr(error, "Ostrel"), result);
}

} // namespace

int find_scan_error(const qz::ScanReport& report)
{
    int found = 0;
    scan::walk_report(report, [&](const qz::ScanReport& r) {
        // The first error found is kept while the walk goes on: a root with `KE_CAN_NOT_BE_CURED`
        // over an item with `KE_READ_ERROR` gives the latter.
        if (!found && r.has_error() && r.error() != qz::KE_CAN_NOT_BE_CURED)
            found = r.error();
    });
    return found;
}

bool has_threat_type(const qz::RuleCondition& condition, const threat_flags_t& flags)
{
    // The bounds are tested before the index is used, as in `wanted_flags`; an empty list gives
    // false.
    for (int type : condition.threat_category_in_list().item())
        if (type > 0 && type < static_cast<int>(flags.size()) && flags[static_cast<std::size_t>(type)])
            return true;
    return false;
}

evaluation_result_t evaluate_threat_category_in_list(const qz::RuleCondition& condition, scan::engine_t& engine,
                                                     mime::message_t& message, ke_cache_t& cache, match_set_t& matches,
                                                     const ot::ScanOptions& options, bool block_unchecked)
{
    const threat_flags_t wanted = wanted_flags(condition);
    threat_flags_t found{};
    std::list<std::shared_ptr<mime::entity_t>> pending;
    message.for_each_entity(options.mail_max_level(), [&](const mime::message_t::entity_ptr& entity) {
        // A part without a body gets no match even from a negative condition.
        if (entity->body_empty())
            return;
        const std::string id = entity->id();
        const auto cached = cache.find(id);
        if (!cached) {
            pending.push_back(entity);
            return;
        }
        threat_flags_t flags{};
        scan::collect_virus_types(cached->report, flags);
        boost::optional<std::string> cured;
        // The cache stores missing cured content as an empty string, so empty is read back as
        // none.
        if (!cached->modified_content.empty())
            cured = cached->modified_content;
        record_match(matches, id, condition.negative(), both(flags, wanted), cached->report, cured);
        add_to(found, flags);
    });
    if (pending.empty())
        return sync_result(has_threat_type(condition, found));
    auto scanner = engine.create_scanner(options);
    if (!scanner->add(pending))
        return sync_result(false);
    evaluation_result_t result;
    result.task = std::make_shared<threat_category_t>(std::move(scanner), condition, found, wanted, cache, matches,
                                                      block_unchecked);
    return result;
}

evaluation_result_t evaluate_threat_category_answer(const melvid::lines_t& lines, bool negative, scan::engine_t& engine,
                                                    mime::message_t& message, ke_cache_t& cache, match_set_t& matches,
                                                    const ot::ScanOptions& options, bool block_unchecked)
{
    // The condition built here dies with this call; an asynchronous task works on its own copy.
    return evaluate_threat_category_in_list(make_threat_category_condition(lines, negative), engine, message, cache,
                                            matches, options, block_unchecked);
}

void add_report(const ke_cache_t& cache, google::protobuf::RepeatedPtrField<qz::RuleVariable>* variables)
{
    cache.for_each([&](const std::string&, const qz::ScanReport& report, const std::string&) {
        variables->Add()->mutable_scan_report()->CopyFrom(report);
    });
}

qz::RuleCondition make_threat_category_condition(const melvid::lines_t& lines, bool negative)
{
    qz::RuleCondition condition;
    condition.set_negative(negative);
    // Taking the mutable list selects this kind of condition even when no line holds a keyword;
    // the list is then empty and the condition's value is false.
    auto* items = condition.mutable_threat_category_in_list()->mutable_item();
    for (const std::string_view line : lines)
        match_threat_category_name(std::string(line), items);
    return condition;
}

} // namespace qd::rules::conditions
