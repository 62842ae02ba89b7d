// Body searches on the worker thread; see body_search.h.
#include "rules/conditions/body_search.h"

#include "rules/conditions/worker_thread.h"

#include "framework/log.h"

namespace qd::rules {

void record_body_result(match_set_t& matches, const std::string& id, bool result, bool negative,
                        const std::string& pattern)
{
    if (result == negative)
        return;
    match_t match;
    if (!negative)
        match.body_regex = pattern;
    matches.add(id, match);
}

body_search_t::body_search_t(worker_thread_t& worker, std::shared_ptr<message_text_t> text, text_patterns_t patterns,
                             std::vector<entity_t> entities, std::exception_ptr walk_error, bool negative,
                             match_set_t& matches)
    : worker_(worker), text_(std::move(text)), patterns_(std::move(patterns)),
      entities_(std::make_shared<const std::vector<entity_t>>(std::move(entities))), walk_error_(std::move(walk_error)),
      negative_(negative), matches_(matches)
{
}

std::vector<body_search_t::found_t> body_search_t::search(const std::vector<entity_t>& entities,
                                                          const std::atomic<bool>& stop)
{
    std::vector<found_t> found;
    for (const entity_t& entity : entities) {
        found_t& result = found.emplace_back();
        for (const auto& [index, pattern] : entity.plan.patterns) {
            if (stop)
                return found;
            try {
                if (boost::u32regex_search(entity.text.begin(), entity.text.end(), *pattern)) {
                    result.pattern = index;
                    break;
                }
            } catch (...) {
                result.error = std::current_exception();
                return found;
            }
        }
        // The loop's search would raise this pattern's error here.
        if (result.pattern < 0 && entity.plan.uncompiled >= 0)
            return found;
    }
    return found;
}

void body_search_t::start(const done_t& done)
{
    if (cf_log_t::enabled(cf_log_t::Debug))
        cf_log_t::log(cf_log_t::Debug, "body_match condition: ", "searching ", entities_->size(),
                      " text entities on the worker");
    auto found = std::make_shared<std::vector<found_t>>();
    std::weak_ptr<body_search_t> weak = shared_from_this();
    // The job reads only the plan and the texts, which the cache it holds
    // keeps; the plan stays unchanged until the result is back.
    worker_.post([found, text = text_, entities = entities_, stop = stop_] { *found = search(*entities, *stop); },
                 [weak, found, done](const std::exception_ptr& failure) {
                     auto self = weak.lock();
                     if (!self || self->stopped_)
                         return;
                     bool answer = false;
                     try {
                         if (failure)
                             std::rethrow_exception(failure);
                         answer = self->take(*found);
                     } catch (...) {
                         done(std::current_exception(), false);
                         return;
                     }
                     done(nullptr, answer);
                 });
}

// As the loop's search loop in evaluate_body_match, entity by entity.
bool body_search_t::take(const std::vector<found_t>& found)
{
    bool answer = false;
    for (std::size_t i = 0; i < entities_->size(); ++i) {
        const entity_t& entity = (*entities_)[i];
        if (i >= found.size())
            throw std::logic_error("body search ended early");
        if (found[i].error)
            std::rethrow_exception(found[i].error);
        const int pattern = found[i].pattern;
        if (pattern < 0 && entity.plan.uncompiled >= 0)
            patterns_.raise(entity.plan.uncompiled);
        const bool result = pattern >= 0;
        answer = answer || result;
        record_body_result(matches_, entity.entry->id, result, negative_, result ? patterns_.item(pattern) : "");
    }
    if (walk_error_)
        std::rethrow_exception(walk_error_);
    return answer;
}

void body_search_t::stop()
{
    stopped_ = true;
    *stop_ = true;
}

} // namespace qd::rules
