// The exact searches of one body condition over a large text, on the worker
// thread: a few patterns the prefilter cannot rule out, searched over tens
// of megabytes, would hold the event loop for as long.
//
// The loop makes the plan: the walk's text entities with their converted
// bodies, and for each the compiled patterns its prefilter scan leaves (see
// text_patterns_t::plan). The job searches them in order and stops where
// the loop's search would have stopped: at the first error. Back on the
// loop, the results are taken entity by entity as the loop's own search
// takes them, so answers, matches and errors are the same. The job holds
// the message's text cache (whose entities hold the message), so a
// processing dropped meanwhile leaves it nothing dangling; `stop` makes it
// end at its next pattern and drops its result.
#pragma once

#include "rules/conditions/evaluation.h"
#include "rules/conditions/matches.h"
#include "rules/patterns/message_text.h"
#include "rules/patterns/text_patterns.h"

#include <atomic>
#include <memory>
#include <vector>

namespace qd::rules {

class worker_thread_t;

// Where a body search too large for the loop runs, and the text cache of
// the message that the condition reads (the job holds it).
struct off_loop_t {
    worker_thread_t& worker;
    std::shared_ptr<message_text_t> text;
};

// Below this many bytes of text to search exactly, the search runs on the
// loop.
inline constexpr std::size_t off_loop_search_size = 1 << 20;

// A body condition's result for one text entity, as its matches keep it:
// a match (naming the pattern found unless `negative`) where the result
// differs from `negative`.
void record_body_result(match_set_t& matches, const std::string& id, bool result, bool negative,
                        const std::string& pattern);

class body_search_t final : public evaluation_t, public std::enable_shared_from_this<body_search_t> {
public:
    struct entity_t {
        const message_text_t::text_entity_t* entry;
        std::string_view text;
        text_patterns_t::plan_t plan;
    };

    body_search_t(worker_thread_t& worker, std::shared_ptr<message_text_t> text, text_patterns_t patterns,
                  std::vector<entity_t> entities, std::exception_ptr walk_error, bool negative, match_set_t& matches);

    void start(const done_t& done) override;
    void stop() override;

private:
    // One entity's outcome on the worker: the index of the pattern found,
    // or -1; `error` when a search failed (the job stops there).
    struct found_t {
        int pattern = -1;
        std::exception_ptr error;
    };
    static std::vector<found_t> search(const std::vector<entity_t>& entities, const std::atomic<bool>& stop);
    bool take(const std::vector<found_t>& found);

    worker_thread_t& worker_;
    std::shared_ptr<message_text_t> text_;
    text_patterns_t patterns_;
    // Shared with the job, which may outlive this task.
    std::shared_ptr<const std::vector<entity_t>> entities_;
    std::exception_ptr walk_error_;
    bool negative_;
    match_set_t& matches_;
    std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
    bool stopped_ = false;
};

} // namespace qd::rules
