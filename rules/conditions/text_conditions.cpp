// Header and body text conditions.
#include "rules/conditions/conditions.h"
#include "rules/conditions/body_search.h"
#include "rules/patterns/message_text.h"
#include "rules/patterns/text_patterns.h"

#include "framework/error.h"
#include "framework/log.h"
#include "mime/message.h"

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

match_t pattern_match(bool negative, boost::optional<std::string> match_t::*member, const std::string& pattern)
{
    match_t match;
    if (!negative)
        match.*member = pattern;
    return match;
}

} // namespace

evaluation_result_t evaluate_header_match(const qz::RuleCondition& condition, mime::message_t& message,
                                          message_text_t& text, match_set_t& matches)
{
    text_patterns_t patterns(condition.header_match().item(),
                             compile_error("header_match condition: ", "header_match"));
    const bool screened = patterns.use_prefilter(text.prefilter());
    // Patterns anchored on field names cannot match a plain field of
    // another name: its text is not even made.
    const field_names_t* names = patterns.field_names();
    std::string matched;
    bool answer = false;
    for (const std::size_t i : text.header_fields_read(message, names)) {
        answer =
            patterns.search_valid(*text.header_field(i).subject, matched, screened ? &text.header_hits(i) : nullptr);
        if (answer)
            break; // the first matching field only
    }
    if (answer != condition.negative())
        matches.add(pattern_match(condition.negative(), &match_t::header_regex, matched));
    return sync_result(answer);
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

// The searches of a body condition on the worker, when over a megabyte
// of text is left to search exactly; else nothing (searched here).
std::shared_ptr<evaluation_t> search_off_loop(const qz::RuleCondition& condition, const off_loop_t& off_loop,
                                              const message_text_t::text_walk_t& walk, text_patterns_t& patterns,
                                              bool screened, match_set_t& matches)
{
    message_text_t& text_cache = *off_loop.text;
    std::vector<body_search_t::entity_t> entities;
    std::size_t bytes = 0;
    for (const auto& entry : walk.entities) {
        const message_text_t::body_t& body = text_cache.body(entry);
        report_unconverted(body);
        text_patterns_t::plan_t plan = patterns.plan(screened ? &text_cache.body_hits(body) : nullptr);
        if (!plan.patterns.empty())
            bytes += body.text.size();
        entities.push_back({&entry, body.text, std::move(plan)});
    }
    if (bytes < off_loop_search_size)
        return nullptr;
    return std::make_shared<body_search_t>(off_loop.worker, off_loop.text, std::move(patterns), std::move(entities),
                                           walk.error, condition.negative(), matches);
}

} // namespace

evaluation_result_t evaluate_body_match(const qz::RuleCondition& condition, unsigned max_depth,
                                        mime::message_t& message, message_text_t& text_cache, match_set_t& matches,
                                        const off_loop_t* off_loop)
{
    text_patterns_t patterns(condition.body_match().item(), compile_error("body_match condition: ", ""));
    const bool screened = patterns.use_prefilter(text_cache.prefilter());
    bool answer = false;
    // The walk is made once per message; its entities are tested here in
    // its order, and its depth error comes after them, as from the walk.
    const message_text_t::text_walk_t& walk = text_cache.text_entities(message, max_depth);
    const bool planned = off_loop && off_loop->text.get() == &text_cache;
    if (planned) {
        evaluation_result_t result;
        result.task = search_off_loop(condition, *off_loop, walk, patterns, screened, matches);
        if (result.task)
            return result;
    }
    for (const auto& entry : walk.entities) {
        const message_text_t::body_t& body = text_cache.body(entry);
        if (!planned)
            report_unconverted(body);
        std::string matched;
        const bool result = patterns.search_valid(body.text, matched, screened ? &text_cache.body_hits(body) : nullptr);
        answer = answer || result;
        record_body_result(matches, entry.id, result, condition.negative(), matched);
    }
    if (walk.error)
        std::rethrow_exception(walk.error);
    return sync_result(answer);
}

} // namespace qd::rules::conditions
