// The exact searches of a text condition that do not fit the loop's share
// of one message, on the message's queue of the worker pool: a few
// patterns the prefilter cannot rule out, searched over tens of megabytes,
// or slow ones over many parts, would hold the event loop for as long.
//
// The loop searches a message's texts as long as its share lasts
// (`loop_share_t`, counted over every condition and part of the message);
// the text, and every later one, that would pass it goes here. The loop
// makes the plan: the subjects left (the walk's text entities with their
// converted bodies, or the header fields' subjects), and for each the
// compiled patterns its prefilter scan leaves (see text_patterns_t::plan).
// The job searches them in order and stops where the loop's search would
// have stopped: at the first error, and for header fields at the first
// match. Back on the loop, the results are taken subject by subject as the
// loop's own search takes them, so answers, matches and errors are the
// same. The job holds the message's text cache (whose entities hold the
// message), so a processing dropped meanwhile leaves it nothing dangling;
// `stop` makes it end at its next pattern and drops its result.
#pragma once

#include "rules/conditions/evaluation.h"
#include "rules/conditions/matches.h"
#include "rules/patterns/message_text.h"
#include "rules/patterns/text_patterns.h"
#include "workers/pool.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

namespace qd::rules {

// How much of the event loop one message's exact text searches may take,
// over all its conditions and parts: bytes searched (each subject's size
// times the patterns tried on it) and the time those searches took. Past
// either, the message's searches go to the worker pool, so that many
// messages just under any size cannot add up on the loop, nor slow
// patterns over many small parts.
class loop_share_t {
public:
    static constexpr std::size_t bytes = 32 * 1024;
    static constexpr std::chrono::microseconds time{2000};

    // Whether a search of `cost` bytes may run on the loop; one that tries
    // no pattern always may.
    bool fits(std::size_t cost) const { return cost == 0 || (!spent_ && cost <= bytes_left_); }
    // A search of `cost` bytes made on the loop, and how long it took.
    void charge(std::size_t cost, std::chrono::steady_clock::duration took);

private:
    std::size_t bytes_left_ = bytes;
    std::chrono::steady_clock::duration time_left_ = time;
    bool spent_ = false;
};

// Below this many wire bytes, the header fields a condition reads are
// decoded on the loop; from it on, on the pool (encoded words by the
// hundred thousand would hold the loop for as long).
inline constexpr std::size_t off_loop_header_bytes = 32 * 1024;

// Where a text search that does not fit the loop runs (the message's
// queue), the text cache of the message that the condition reads (the job
// holds it), the message's share of the loop, and the message, which a job
// that decodes its fields holds (without it they are decoded here).
struct off_loop_t {
    std::shared_ptr<workers::pool_t::queue_t> jobs;
    std::shared_ptr<message_text_t> text;
    loop_share_t& share;
    std::shared_ptr<mime::message_t> message;
};

// A body condition's result for one text entity, as its matches keep it:
// a match (naming the pattern found unless `negative`) where the result
// differs from `negative`.
void record_body_result(match_set_t& matches, const std::string& id, bool result, bool negative,
                        const std::string& pattern);
// A header condition's result, one message-level match where it differs
// from `negative`.
void record_header_result(match_set_t& matches, bool result, bool negative, const std::string& pattern);

class body_search_t final : public evaluation_t, public std::enable_shared_from_this<body_search_t> {
public:
    // Text entities, each one's result recorded; or header fields, the
    // first match ending the search.
    enum class subjects_t { bodies, header_fields };
    struct entity_t {
        // The walked entity (bodies only).
        const message_text_t::text_entity_t* entry;
        std::string_view text;
        text_patterns_t::plan_t plan;
    };

    // `answer`: what the loop found in the subjects before these.
    body_search_t(std::shared_ptr<workers::pool_t::queue_t> jobs, std::shared_ptr<message_text_t> text,
                  text_patterns_t patterns, std::vector<entity_t> entities, std::exception_ptr walk_error,
                  bool negative, match_set_t& matches, subjects_t subjects = subjects_t::bodies, bool answer = false);

    void start(const done_t& done) override;
    void stop() override;

private:
    // One subject's outcome on the worker: the index of the pattern found,
    // or -1; `error` when a search failed (the job stops there).
    struct found_t {
        int pattern = -1;
        std::exception_ptr error;
    };
    static std::vector<found_t> search(const std::vector<entity_t>& entities, bool first_match,
                                       const std::atomic<bool>& stop);
    bool take(const std::vector<found_t>& found);

    std::shared_ptr<workers::pool_t::queue_t> jobs_;
    std::shared_ptr<message_text_t> text_;
    text_patterns_t patterns_;
    // Shared with the job, which may outlive this task.
    std::shared_ptr<const std::vector<entity_t>> entities_;
    std::exception_ptr walk_error_;
    bool negative_;
    match_set_t& matches_;
    subjects_t subjects_;
    bool answer_;
    std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
    bool stopped_ = false;
};

} // namespace qd::rules
