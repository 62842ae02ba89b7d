// Text searches on the worker pool; see body_search.h.
#include "rules/conditions/body_search.h"

#include "framework/log.h"

namespace qd::rules {

// Runs the exact regex searches that no longer fit on the event loop, and turns their outcomes
// into recorded matches and one answer. `start` posts `search` to the message's queue, and the
// completion callback hands its results to `take`, which records matches and picks the answer or
// the error passed to `done`. The worker only fills the shared result vector, while the match set
// is touched in `take` alone. Results are tied to subjects by index, so both sides must walk the
// entities in the same order.
void loop_share_t::charge(std::size_t cost, std::chrono::steady_clock::duration took)
{
    // The count is unsigned, so the cost is clamped rather than left to wrap to a huge allowance:
    // with 1000 bytes left, a cost of 5000 leaves 0, and only a cost of 0 still fits.
    bytes_left_ -= std::min(cost, bytes_left_);
    time_left_ -= took;
    // Using up the time exactly counts as spent, and the flag is never cleared again.
    spent_ = spent_ || time_left_ <= std::chrono::steady_clock::duration::zero();
}

void record_body_result(match_set_t& matches, const std::string& id, bool result, bool negative,
                        const std::string& pattern)
{
    // With `negative` false a hit is recorded and a miss is not; with `negative` true it is the
    // reverse, and the match then carries no pattern because none was found.
    if (result == negative)
        return;
    match_t match;
    if (!negative)
        match.body_regex = pattern;
    matches.add(id, match);
}

void record_header_result(match_set_t& matches, bool result, bool negative, const std::string& pattern)
{
    if (result == negative)
        return;
    match_t match;
    if (!negative)
        match.header_regex = pattern;
    matches.add(match);
}

body_search_t::body_search_t(std::shared_ptr<workers::pool_t::queue_t> jobs, std::shared_ptr<message_text_t> text,
                             text_patterns_t patterns, std::vector<entity_t> entities, std::exception_ptr walk_error,
                             bool negative, match_set_t& matches, subjects_t subjects, bool answer)
    : jobs_(std::move(jobs)), text_(std::move(text)), patterns_(std::move(patterns)),
      entities_(std::make_shared<const std::vector<entity_t>>(std::move(entities))), walk_error_(std::move(walk_error)),
      negative_(negative), matches_(matches), subjects_(subjects), answer_(answer)
{
}

std::vector<body_search_t::found_t> body_search_t::search(const std::vector<entity_t>& entities, bool first_match,
                                                          const std::atomic<bool>& stop)
{
    std::vector<found_t> found;
    for (const entity_t& entity : entities) {
        // The entry is added before any pattern is tried, so a subject that misses or fails still
        // has its slot and later indexes stay aligned.
        found_t& result = found.emplace_back();
        for (const auto& [index, pattern] : entity.plan.patterns) {
            // Leaving here may return fewer entries than subjects, which is harmless because
            // `stop` has also set `stopped_` and the callback drops the result.
            if (stop)
                return found;
            try {
                if (boost::u32regex_search(entity.text.begin(), entity.text.end(), *pattern)) {
                    result.pattern = index;
                    break;
                }
            } catch (...) {
                // The error is kept as data so that `take` can raise it on the loop after
                // recording the subjects before it.
                result.error = std::current_exception();
                return found;
            }
        }
        // The loop's search would raise this pattern's error here.
        if (result.pattern < 0 && entity.plan.uncompiled >= 0)
            return found;
        if (result.pattern >= 0 && first_match)
            return found;
    }
    return found;
}

void body_search_t::start(const done_t& done)
{
    if (cf_log_t::enabled(cf_log_t::Debug))
        cf_log_t::log(cf_log_t::Debug,
                      subjects_ == subjects_t::bodies ? "body_match condition: " : "header_match condition: ",
                      "searching ", entities_->size(), " subjects on the worker pool");
    auto found = std::make_shared<std::vector<found_t>>();
    // The callback holds only a weak reference, so a pending job does not keep this object alive.
    // `shared_from_this` needs the object to be owned by a shared_ptr before `start` is called.
    std::weak_ptr<body_search_t> weak = shared_from_this();
    const bool first_match = subjects_ == subjects_t::header_fields;
    // The job reads only the plan and the texts, which the cache it holds
    // keeps; the plan stays unchanged until the result is back.
    jobs_->post([found, text = text_, entities = entities_, stop = stop_,
                 first_match] { *found = search(*entities, first_match, *stop); },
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
                    // Called outside the try block, so an exception thrown by `done` itself cannot
                    // lead to a second call of `done`.
                    done(nullptr, answer);
                });
}

// As the loop's search loops in evaluate_body_match and
// evaluate_header_match, subject by subject.
bool body_search_t::take(const std::vector<found_t>& found)
{
    bool answer = answer_;
    std::string matched;
    for (std::size_t i = 0; i < entities_->size(); ++i) {
        const entity_t& entity = (*entities_)[i];
        // Reached only when the search gave up early without an error or a header match to explain
        // it, so it must not pass for a miss.
        if (i >= found.size())
            throw std::logic_error("text search ended early");
        if (found[i].error)
            std::rethrow_exception(found[i].error);
        const int pattern = found[i].pattern;
        // An uncompiled pattern matters only when no compiled one matched; a hit makes it
        // irrelevant.
        if (pattern < 0 && entity.plan.uncompiled >= 0)
            patterns_.raise(entity.plan.uncompiled);
        const bool result = pattern >= 0;
        answer = answer || result;
        if (subjects_ == subjects_t::bodies) {
            record_body_result(matches_, entity.entry->id, result, negative_, result ? patterns_.item(pattern) : "");
        } else if (result) {
            matched = patterns_.item(pattern);
            break;
        }
    }
    // Header fields give one result for the whole condition, so it waits until all subjects are
    // seen. With `negative` true and no hit, `answer` is false and a match without a pattern is
    // added.
    if (subjects_ == subjects_t::header_fields)
        record_header_result(matches_, answer, negative_, matched);
    // Raised last, so the matches of the entities reached before the walk failed are already
    // recorded, and an error from a search takes precedence.
    if (walk_error_)
        std::rethrow_exception(walk_error_);
    return answer;
}

void body_search_t::stop()
{
    // Two flags are needed: `stopped_` silences a result that is already on its way back, and the
    // atomic one is what the worker polls.
    stopped_ = true;
    *stop_ = true;
}

} // namespace qd::rules
