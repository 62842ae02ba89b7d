// Header and body text conditions.
#include "rules/conditions/conditions.h"
#include "rules/conditions/body_search.h"
#include "rules/patterns/message_text.h"
#include "rules/patterns/text_patterns.h"

#include "framework/error.h"
#include "framework/log.h"
#include "mime/message.h"

#include <chrono>

namespace qd::rules::conditions {

namespace {

text_patterns_t::compile_error_t compile_error(const char* prefix, const char* context)
{
    return [prefix, context](const std::string& pattern, const std::string& what) {
        cf_log_t::log(cf_log_t::Error, prefix, "Cannot process regex '", pattern, "': ", what);
        if (*context)
            throw boost::system::system_error(qz::make_error_code(qz::EC_INVALID_ARGUMENT), context);
        throw boost::system::system_error(qz::make_error_code(qz::EC_INVALID_ARGUMENT));
    };
}

// One subject searched on the loop, within the message's share of it: the
// exact search runs here when its cost fits, and is charged with its time.
// Without a share (no worker to go to) every search runs here.
class loop_search_t {
public:
    loop_search_t(text_patterns_t& patterns, const off_loop_t* off_loop) : patterns_(patterns), off_loop_(off_loop) {}

    // False when the subject does not fit: it and the ones after it go to
    // the worker pool, each with its plan.
    bool fits(std::string_view subject, const prefilter_hits_t* hits)
    {
        if (!off_loop_)
            return true;
        plan_ = patterns_.plan(hits);
        cost_ = subject.size() * plan_.patterns.size();
        return off_loop_->share.fits(cost_);
    }
    bool search(std::string_view subject, std::string& matched, const prefilter_hits_t* hits)
    {
        // A subject whose plan tries no pattern (the prefilter ruled every
        // one out) costs the share nothing: no clock read for it.
        if (!off_loop_ || (plan_.patterns.empty() && plan_.uncompiled < 0))
            return patterns_.search_valid(subject, matched, hits);
        const auto begin = std::chrono::steady_clock::now();
        const bool found = patterns_.search_valid(subject, matched, hits);
        off_loop_->share.charge(cost_, std::chrono::steady_clock::now() - begin);
        return found;
    }
    text_patterns_t::plan_t take_plan() { return std::move(plan_); }

private:
    text_patterns_t& patterns_;
    const off_loop_t* off_loop_;
    text_patterns_t::plan_t plan_;
    std::size_t cost_ = 0;
};

// An off-loop search only over the message's own text cache.
const off_loop_t* usable(const off_loop_t* off_loop, const message_text_t& text)
{
    return off_loop && off_loop->text.get() == &text ? off_loop : nullptr;
}

evaluation_result_t header_match(const qz::RuleCondition& condition, mime::message_t& message, message_text_t& text,
                                 match_set_t& matches, const off_loop_t* off_loop, bool decode_off_loop);

// The header fields a condition reads decoded on the pool, then the
// condition evaluated on the loop with them (its searches may go out
// again). While the job is out the reduction waits for this condition:
// nothing on the loop uses the message or its text cache, which the job
// holds. A job that failed leaves the fields to the loop, which meets the
// same error.
class header_decoding_t final : public evaluation_t, public std::enable_shared_from_this<header_decoding_t> {
public:
    header_decoding_t(const qz::RuleCondition& condition, match_set_t& matches, const off_loop_t& off_loop,
                      std::optional<field_names_t> names)
        : condition_(condition), matches_(matches), off_loop_(off_loop), names_(std::move(names))
    {
    }

    void start(const done_t& done) override
    {
        if (cf_log_t::enabled(cf_log_t::Debug))
            cf_log_t::log(cf_log_t::Debug, "header_match condition: ", "decoding header fields on the worker pool");
        std::weak_ptr<header_decoding_t> weak = shared_from_this();
        off_loop_.jobs->post(
            [message = off_loop_.message, text = off_loop_.text, names = names_] {
                try {
                    text->header_fields_read(*message, names ? &*names : nullptr);
                } catch (...) {
                }
            },
            [weak, done](const std::exception_ptr&) {
                auto self = weak.lock();
                if (self && !self->stopped_)
                    self->evaluate(done);
            });
    }
    void stop() override
    {
        stopped_ = true;
        if (searching_)
            searching_->stop();
    }

private:
    void evaluate(const done_t& done)
    {
        evaluation_result_t result;
        try {
            result = header_match(condition_, *off_loop_.message, *off_loop_.text, matches_, &off_loop_, false);
        } catch (...) {
            done(std::current_exception(), false);
            return;
        }
        if (result.value) {
            done(nullptr, *result.value);
            return;
        }
        searching_ = result.task;
        searching_->start(done);
    }

    const qz::RuleCondition& condition_;
    match_set_t& matches_;
    off_loop_t off_loop_;
    std::optional<field_names_t> names_;
    std::shared_ptr<evaluation_t> searching_;
    bool stopped_ = false;
};

evaluation_result_t header_match(const qz::RuleCondition& condition, mime::message_t& message, message_text_t& text,
                                 match_set_t& matches, const off_loop_t* off_loop, bool decode_off_loop)
{
    off_loop = usable(off_loop, text);
    text_patterns_t patterns(condition.header_match().item(),
                             compile_error("header_match condition: ", "header_match"));
    const bool screened = patterns.use_prefilter(text.prefilter());
    // Patterns anchored on field names cannot match a plain field of
    // another name: its text is not even made.
    const field_names_t* names = patterns.field_names();
    if (decode_off_loop && off_loop && off_loop->message.get() == &message &&
        text.header_bytes_to_make(message, names) >= off_loop_header_bytes) {
        evaluation_result_t result;
        result.task = std::make_shared<header_decoding_t>(condition, matches, *off_loop,
                                                          names ? std::optional<field_names_t>(*names) : std::nullopt);
        return result;
    }
    std::string matched;
    bool answer = false;
    loop_search_t loop(patterns, off_loop);
    const std::vector<std::size_t>& reads = text.header_fields_read(message, names);
    for (std::size_t n = 0; n < reads.size(); ++n) {
        const std::size_t i = reads[n];
        const std::string& subject = *text.header_field(i).subject;
        const prefilter_hits_t* hits = screened ? &text.header_hits(i) : nullptr;
        if (!loop.fits(subject, hits)) {
            std::vector<body_search_t::entity_t> fields;
            fields.push_back({nullptr, subject, loop.take_plan()});
            for (std::size_t rest = n + 1; rest < reads.size(); ++rest) {
                const std::size_t j = reads[rest];
                fields.push_back(
                    {nullptr, *text.header_field(j).subject, patterns.plan(screened ? &text.header_hits(j) : nullptr)});
            }
            evaluation_result_t result;
            result.task = std::make_shared<body_search_t>(off_loop->jobs, off_loop->text, std::move(patterns),
                                                          std::move(fields), nullptr, condition.negative(), matches,
                                                          body_search_t::subjects_t::header_fields);
            return result;
        }
        answer = loop.search(subject, matched, hits);
        if (answer)
            break; // the first matching field only
    }
    record_header_result(matches, answer, condition.negative(), matched);
    return sync_result(answer);
}

} // namespace

evaluation_result_t evaluate_header_match(const qz::RuleCondition& condition, mime::message_t& message,
                                          message_text_t& text, match_set_t& matches, const off_loop_t* off_loop)
{
    return header_match(condition, message, text, matches, off_loop, true);
}

namespace {

void report_unconverted(const message_text_t::body_t& body)
{
    if (!body.converted) {
        cf_log_t::log(cf_log_t::Error, "body_match condition: ", "Can not convert MIME entity to utf: ", body.error);
        // Readers still show such a text: the cache holds it as the
        // fallback reads it, so naming a bogus charset hides nothing.
    }
}

} // namespace

evaluation_result_t evaluate_body_match(const qz::RuleCondition& condition, unsigned max_depth,
                                        mime::message_t& message, message_text_t& text_cache, match_set_t& matches,
                                        const off_loop_t* off_loop)
{
    off_loop = usable(off_loop, text_cache);
    text_patterns_t patterns(condition.body_match().item(), compile_error("body_match condition: ", ""));
    const bool screened = patterns.use_prefilter(text_cache.prefilter());
    bool answer = false;
    // The walk is made once per message; its entities are tested here in
    // its order, and its depth error comes after them, as from the walk.
    const message_text_t::text_walk_t& walk = text_cache.text_entities(message, max_depth);
    loop_search_t loop(patterns, off_loop);
    for (std::size_t n = 0; n < walk.entities.size(); ++n) {
        const auto& entry = walk.entities[n];
        const message_text_t::body_t& body = text_cache.body(entry);
        report_unconverted(body);
        const prefilter_hits_t* hits = screened ? &text_cache.body_hits(body) : nullptr;
        if (!loop.fits(body.text, hits)) {
            std::vector<body_search_t::entity_t> entities;
            entities.push_back({&entry, body.text, loop.take_plan()});
            for (std::size_t rest = n + 1; rest < walk.entities.size(); ++rest) {
                const auto& later = walk.entities[rest];
                const message_text_t::body_t& later_body = text_cache.body(later);
                report_unconverted(later_body);
                entities.push_back(
                    {&later, later_body.text, patterns.plan(screened ? &text_cache.body_hits(later_body) : nullptr)});
            }
            evaluation_result_t result;
            result.task = std::make_shared<body_search_t>(off_loop->jobs, off_loop->text, std::move(patterns),
                                                          std::move(entities), walk.error, condition.negative(),
                                                          matches, body_search_t::subjects_t::bodies, answer);
            return result;
        }
        std::string matched;
        const bool result = loop.search(body.text, matched, hits);
        answer = answer || result;
        record_body_result(matches, entry.id, result, condition.negative(), matched);
    }
    if (walk.error)
        std::rethrow_exception(walk.error);
    return sync_result(answer);
}

} // namespace qd::rules::conditions
