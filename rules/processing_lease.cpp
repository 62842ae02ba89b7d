// What a processing holds of the daemon's message budget; see processing.h.
//
// The parsed model and the text made for the conditions (by the text cache,
// as it makes it) are leased at their measured size once they exist, from
// the connection the task came on, instead of at a fixed factor of the
// text: a plain message takes little beside its text, one of many parts or
// header fields takes what its objects take. What cannot be leased ends the
// processing as a message the daemon could not check (the front end's
// unchecked path), never with a verdict.
#include "rules/processing.h"

#include "rules/task.h"

#include "framework/error.h"
#include "framework/burst_log.h"
#include "framework/log.h"
#include "mime/message.h"

#include <limits>

namespace qd::rules {

namespace {

// Beside the bytes it stores, what the model takes per entity (its header,
// body and content-type objects) and per header field (its object, its
// list node and its strings' own allocations): measured with the allocator
// for a thousand small parts (about 1.5 KiB each with its Content-Type
// field) and for thousands of short fields (about 110 bytes each).
constexpr std::uint64_t entity_bytes = 1536;
constexpr std::uint64_t field_bytes = 128;
// The most entities the parser builds of one message (mime/errors.h): a
// walk that ends at one of the parser's bounds has not seen them all.
constexpr std::uint64_t parser_entity_bound = 1000;

} // namespace

std::uint64_t processing_t::model_bytes() const
{
    std::uint64_t total = 0;
    std::uint64_t entities = 0;
    const auto count_field = [&total](const mime::field_t& field) {
        total += field_bytes + field.name_size() + field.value().size();
        return false;
    };
    const auto count_entity = [&](const mime::message_t::entity_ptr& entity) {
        ++entities;
        total += entity_bytes + entity->stored_size();
        try {
            entity->for_each_field(count_field);
        } catch (const std::exception&) {
            // The fields past the parser's bound were never parsed.
        }
    };
    try {
        // One reference captured: no allocation for the function object.
        message_->for_each_entity(std::numeric_limits<unsigned>::max(),
                                  [&count_entity](const mime::message_t::entity_ptr& entity) { count_entity(entity); });
    } catch (const std::exception&) {
        // The walk ended at a parser bound before the entities past it: as
        // many more as the bound allows may be held, with bodies that are
        // at most the text.
        total +=
            text_.message_size() + (parser_entity_bound > entities ? parser_entity_bound - entities : 0) * entity_bytes;
    }
    return total;
}

namespace {

void log_refusal(std::uint64_t bytes)
{
    // Every message of a flood may meet it: one burst log (event loop only).
    static cf_burst_log_t refusals(cf_log_t::Warning, cf_burst_log_t::default_window, 100);
    refusals.log("Rules processing: ", "message budget reached, ", bytes,
                 " bytes for the parsed message refused: not checked");
}

} // namespace

bool processing_t::hold(std::uint64_t bytes)
{
    if (held_.resize(bytes))
        return true;
    log_refusal(bytes);
    return false;
}

cf_budget_lease_t processing_t::task_lease() const { return cf_budget_lease_t(task_.budget_account); }

bool processing_t::end_if_text_refused()
{
    const message_text_t& text = *text_.text();
    if (!text.budget_refused())
        return false;
    log_refusal(held_.size() + text.refused_bytes());
    error_ending(budget_refusal());
    return true;
}

std::exception_ptr processing_t::budget_refusal()
{
    return std::make_exception_ptr(cf_exception_t(qz::make_error_code(qz::EC_SCAN_LIMIT_REACHED), "message budget"));
}

} // namespace qd::rules
