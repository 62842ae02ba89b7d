// Processing of one message: which conditions apply, and the dispatch of
// each to its kind's evaluator (processing_kinds.h), with its answer handed
// back to the reduction; see processing.h.
#include "rules/processing.h"

#include "rules/processing_kinds.h"
#include "rules/task.h"

#include "framework/burst_log.h"
#include "framework/log_cut.h"
#include "framework/error.h"
#include "framework/exception_text.h"
#include "framework/log.h"

#include <cstdint>
#include <map>

namespace qd::rules {

namespace {

const char* const prefix = "Rules processing: ";

const char* word(bool value) { return value ? "true" : "false"; }

// A condition that cannot be evaluated fails for what it asks (a sibling
// down or hostile, a DNS server that does not answer), so every message
// of a flood would log it: each kind of condition has a burst log of its
// own (at most `failure_log_lines` lines per 10 s, then a count; with the
// front end's own line per failed message and the sibling client's, a
// sibling that is down causes fewer than 100 lines per 10 s). Used on the
// event loop's thread only, where evaluations complete.
constexpr std::uint64_t failure_log_lines = 20;

cf_burst_log_t& failure_log(qz::RuleCondition::ConditionCase kind)
{
    static std::map<int, cf_burst_log_t> logs;
    return logs.try_emplace(static_cast<int>(kind), cf_log_t::Error, cf_burst_log_t::default_window, failure_log_lines)
        .first->second;
}

} // namespace

bool processing_t::is_applicable(int rule, int condition)
{
    const qz::RuleCondition& c = condition_at(rule, condition);
    const condition_kind_t* row = find_condition_kind(c.condition_case());
    if (!row) {
        cf_log_t::log(cf_log_t::Warning, prefix, "condition not implemented: ", log_cut(c.ShortDebugString()));
        return false;
    }
    switch (row->input) {
    case condition_input_t::mail_from:
        return task_.mail_from.has_value();
    case condition_input_t::rcpt_to:
        return task_.rcpt_to.has_value();
    case condition_input_t::client_address:
        return task_.client_address.has_value();
    case condition_input_t::message:
        return message_ != nullptr;
    }
    return false;
}

evaluation_result_t processing_t::dispatch(const qz::RuleCondition& condition, message_matches_t& element)
{
    const condition_kind_t* row = find_condition_kind(condition.condition_case());
    // is_applicable admits no other kind.
    if (!row)
        throw cf_exception_t(qz::make_error_code(qz::EC_INVALID_STATE), "condition not implemented");
    return row->evaluate(*this, condition, element);
}

void processing_t::evaluate_condition(int rule, int condition, std::function<void(bool)> continuation)
{
    // What the condition starts leases (a sibling's answer) counts against
    // the message's connection.
    const cf_budget_lease_t::account_scope_t scope(task_.budget_account);
    // Indexes into the unchanged rule set, stable while the walk edits.
    const int rule_index = remainder_->rule_at(rule);
    const int condition_index = remainder_->condition_at(rule, condition);
    message_matches_t& element = new_matches(rule_index);
    const qz::RuleCondition& c = rules().rule(rule_index).condition(condition_index);

    evaluation_result_t result;
    try {
        result = dispatch(c, element);
    } catch (const std::exception& e) {
        if (end_if_text_refused())
            return;
        cf_log_t::log(cf_log_t::Error, prefix, exception_text(e), ", ", log_cut(c.ShortDebugString()));
        error_ending(std::current_exception());
        return;
    }
    // Text the budget refused may have been left out of the answer.
    if (end_if_text_refused())
        return;
    running_ = result.task;
    if (result.value) {
        if (cf_log_t::enabled(cf_log_t::Debug))
            cf_log_t::log(cf_log_t::Debug, prefix, "condition evaluated to ", word(*result.value), ": ",
                          log_cut(c.ShortDebugString()));
        continuation(*result.value);
        return;
    }
    if (!running_) {
        error_ending(std::make_exception_ptr(
            cf_exception_t(qz::make_error_code(qz::EC_INVALID_STATE), "condition gave no answer")));
        return;
    }
    std::weak_ptr<processing_t> weak = shared_from_this();
    running_->start([weak, rule_index, condition_index, continuation](const std::exception_ptr& error, bool value) {
        auto self = weak.lock();
        if (!self || !self->ending_.wanted())
            return;
        if (self->end_if_text_refused())
            return;
        const qz::RuleCondition& c = self->rules().rule(rule_index).condition(condition_index);
        if (error) {
            failure_log(c.condition_case())
                .log(prefix, "cannot evaluate condition ", log_cut(c.ShortDebugString()), ": ",
                     describe_exception(error));
            self->error_ending(error);
            return;
        }
        if (cf_log_t::enabled(cf_log_t::Debug))
            cf_log_t::log(cf_log_t::Debug, prefix, "condition ", log_cut(c.ShortDebugString()), " evaluated to ",
                          word(value));
        // This runs from an I/O service handler: whatever the rest of the
        // reduction throws ends this processing, not the event loop.
        try {
            continuation(value);
        } catch (const std::exception& e) {
            cf_log_t::log(cf_log_t::Error, prefix, exception_text(e));
            self->finish_call(std::current_exception());
        }
    });
}

} // namespace qd::rules
