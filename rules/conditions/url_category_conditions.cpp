/*
 * Answers whether a message has a URL of a wanted category, at once from reports already cached or
 * through an asynchronous scan. The condition's items become a flag array, and the same evaluate()
 * tests it against the reports on both paths. On the scan path an evaluation object gathers
 * reports as the scanner hands them over, tests them when the scan completes, moves them into the
 * caller's cache and then calls the completion. The cache and both match sets are held by
 * reference, so they must outlive that evaluation.
 */
#include "rules/conditions/url_category_conditions.h"

#include "rules/conditions/category_keywords.h"

#include "kuv/proxy.h"
#include "kuv/scanner.h"

#include "mime/message.h"
#include "mime/url_finder.h"

#include <cctype>
#include <list>

namespace qd::rules::conditions {

namespace {

// Items that do not fit the 21 flags are skipped: 20 sets the last flag, while -1 and 21 set
// nothing. A repeated item sets the same flag again.
url_category_set_t wanted_categories(const qz::RuleCondition& condition)
{
    url_category_set_t wanted{};
    for (int item : condition.url_category_in_list().item())
        if (item >= 0 && item < static_cast<int>(wanted.size()))
            wanted[static_cast<std::size_t>(item)] = true;
    return wanted;
}

// Counts a hit and records the match when having one differs from `negative`.
void test_report(const qd::kuv::Report& report, const url_category_set_t& wanted, bool negative, match_set_t& matches,
                 const std::string& key, int& count)
{
    url_category_set_t flags{};
    qd::kuv::categories_to_flags(report, flags);
    url_category_set_t hits{};
    bool any = false;
    for (std::size_t i = 0; i < hits.size(); ++i) {
        hits[i] = flags[i] && wanted[i];
        any = any || hits[i];
    }
    // Counts reports, not categories: a report with two wanted categories adds one. The count
    // ignores `negative`.
    if (any)
        ++count;
    // With chats wanted and `negative` set, a report of chats and drugs is not recorded, while one
    // of drugs alone is, with url_categories left unset.
    if (any != negative) {
        match_t match;
        if (!negative)
            match.url_categories = hits;
        matches.add(key, match);
    }
}

class url_category_t final : public evaluation_t, public qd::kuv::scanner_t::delegate_t {
public:
    url_category_t(const url_category_set_t& wanted, boost::optional<kuv_cache_t>& cache, match_set_t& entity_matches,
                   match_set_t& header_matches, qd::kuv::scanner_t scanner, bool negative)
        : wanted_(wanted), kuv_cache_(cache), entity_matches_(entity_matches), header_matches_(header_matches),
          scanner_(std::move(scanner)), negative_(negative)
    {
    }

    // evaluation_t
    void start(const done_t& done) override
    {
        done_ = done;
        scanner_.start(this);
    }
    void stop() override { scanner_.cancel(); }

    // qd::kuv::scanner_t::delegate_t
    void on_entity_report(const std::shared_ptr<mime::entity_t>& entity, const qd::kuv::Report& body,
                          const std::map<std::string, qd::kuv::Report>& headers) override
    {
        reports_.append(kuv_cache_t::record_t{entity, body, headers});
    }

    // The reports are tested while reports_ still holds them and only then moved to the cache, so
    // this order must stay.
    void on_complete(const boost::system::error_code& code) override
    {
        const bool result = evaluate(wanted_, reports_, entity_matches_, header_matches_, negative_);
        kuv_cache_ = std::move(reports_);
        reports_ = kuv_cache_t();
        // The callback leaves the member before it is called, so this object is not touched once
        // done() runs, even if that drops the last reference to it.
        auto done = std::move(done_);
        done_ = nullptr;
        if (done)
            done(qd::utils::make_exception_ptr(code, "KUV"), result);
    }

private:
    url_category_set_t wanted_;
    // The caller's cache, written once the scan completes.
    boost::optional<kuv_cache_t>& kuv_cache_;
    kuv_cache_t reports_;
    match_set_t& entity_matches_;
    match_set_t& header_matches_;
    done_t done_;
    qd::kuv::scanner_t scanner_;
    bool negative_;
};

} // namespace

// The result tells whether some report has a wanted category, whatever `negative` is; `negative`
// decides only which reports are recorded. Body matches are keyed by entity id, header matches by
// the key of the header map.
bool evaluate(const url_category_set_t& wanted, const kuv_cache_t& cache, match_set_t& entity_matches,
              match_set_t& header_matches, bool negative)
{
    int count = 0;
    cache.for_each([&](const std::shared_ptr<mime::entity_t>& entity, const qd::kuv::Report& body,
                       const std::map<std::string, qd::kuv::Report>& headers) {
        test_report(body, wanted, negative, entity_matches, entity->id(), count);
        for (const auto& [key, report] : headers)
            test_report(report, wanted, negative, header_matches, key, count);
    });
    return count > 0;
}

evaluation_result_t evaluate_url_category_in_list(const qz::RuleCondition& condition, kuv::proxy_t& proxy,
                                                  mime::message_t& message, boost::optional<kuv_cache_t>& cache,
                                                  match_set_t& entity_matches, match_set_t& header_matches,
                                                  unsigned mail_max_level, const utils::body_urls_t& body_urls)
{
    const url_category_set_t wanted = wanted_categories(condition);
    // A cache that is set but holds no reports still counts as scanned and answers false.
    if (cache)
        return sync_result(evaluate(wanted, *cache, entity_matches, header_matches, condition.negative()));
    std::list<std::shared_ptr<mime::entity_t>> entities;
    message.for_each_entity(mail_max_level,
                            [&](const mime::message_t::entity_ptr& entity) { entities.push_back(entity); });
    qd::kuv::scanner_t scanner(proxy, mail_max_level);
    if (!scanner.prepare(entities, body_urls))
        return sync_result(false);
    // Nothing is looked up yet: the scanner moves into the task, and the scan begins with the
    // task's start().
    evaluation_result_t result;
    result.task = std::make_shared<url_category_t>(wanted, cache, entity_matches, header_matches, std::move(scanner),
                                                   condition.negative());
    return result;
}

qz::RuleCondition make_url_category_condition(const melvid::lines_t& lines, bool negative)
{
    qz::RuleCondition condition;
    condition.set_negative(negative);
    // Taking the mutable list selects this condition kind even if no line matches; the list is
    // then empty and no report can satisfy it.
    auto* list = condition.mutable_url_category_in_list();
    for (const std::string_view line : lines)
        match_url_category_name(std::string(line), list->mutable_item());
    return condition;
}

} // namespace qd::rules::conditions
