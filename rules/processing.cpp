// Processing of one message; see processing.h.
#include "rules/processing.h"

#include "rules/patterns/rule_set_prefilter.h"
#include "rules/conditions/host.h"
#include "rules/task.h"

#include "framework/log_cut.h"
#include "framework/error.h"
#include "framework/exception_text.h"
#include "framework/log.h"
#include "mime/message.h"

#include <boost/asio/post.hpp>

namespace qd::rules {

namespace {

const char* const prefix = "Rules processing: ";

} // namespace

processing_t::processing_t(host_t& host, processing_task_data_t& task, const callback_t& callback)
    : processing_t(host, task, callback_t(callback))
{
}

processing_t::processing_t(host_t& host, processing_task_data_t& task, callback_t&& callback)
    : reductor_(*this), host_(host), task_(task), ending_(std::move(callback))
{
    const std::size_t rules = task_.rule_set ? static_cast<std::size_t>(task_.rule_set->source().rule_size()) : 0;
    task_.rule_matches.resize(rules);
    shutdown_connection_ = host_.shutdown_signal().connect([this] { on_shutdown(); });
}

processing_t::~processing_t()
{
    shutdown_connection_.disconnect();
    // A running evaluation may write into this processing when its answer
    // comes; stopped, it drops the answer.
    if (running_)
        running_->stop();
    text_.stop_reading();
}

void processing_t::start()
{
    task_.processing = shared_from_this();
    if (task_.message) {
        bool refused = false;
        try {
            text_.set_message_size(task_.message->size());
            held_ = task_lease();
            text_.text()->use_lease(task_lease());
            message_ = mime::parse(task_.message->data(), task_.message->size());
            // Not checked when the model cannot be leased: it goes at once,
            // the text stays as after a parse failure.
            refused = !hold(model_bytes());
            if (refused) {
                message_.reset();
            } else {
                if (task_.keep_received)
                    task_.received = std::move(*task_.message);
                task_.message.reset();
                task_.message_id = message_->message_id();
            }
        } catch (const std::exception& e) {
            cf_log_t::log(cf_log_t::Error, prefix, "can not parse message: ", exception_text(e));
            finish_call(std::current_exception());
            return;
        }
        if (refused) {
            finish_call(budget_refusal());
            return;
        }
    }
    if (task_.rule_set) {
        for (const auto& variable : task_.rule_set->variable())
            if (variable.variable_case() == qz::RuleVariable::kMailTemplatesDir)
                repack_.apply_templates_dir(host_, variable.mail_templates_dir());
        remainder_.emplace(task_.rule_set->source());
        if (use_prefilters(&prefilter_wait_))
            return;
    }
    walk();
}

// The text of a large message is read on the worker pool first; the walk
// goes on from there (processing_text.h).
void processing_t::walk()
{
    if (!message_ || !task_.rule_set)
        return reduce();
    std::weak_ptr<processing_t> weak = shared_from_this();
    const bool reading =
        text_.read_off_loop(jobs(), message_, rules(), task_.scan_options.mail_max_level(),
                            [weak](const std::shared_ptr<message_text_t>& text, const std::exception_ptr& failure) {
                                auto self = weak.lock();
                                if (!self || !self->ending_.wanted())
                                    return;
                                // Text the budget refused ends the message;
                                // a reading that failed otherwise leaves a
                                // fresh cache, leased as the first one.
                                const bool refused = text->budget_refused();
                                if (!self->text_.take_reading(text, refused ? nullptr : failure))
                                    return;
                                if (refused) {
                                    self->end_if_text_refused();
                                    return;
                                }
                                // From an I/O service handler: whatever the walk throws
                                // ends this processing, not the event loop.
                                try {
                                    if (failure)
                                        self->text_.text()->use_lease(self->task_lease());
                                    self->reduce();
                                } catch (const std::exception& e) {
                                    cf_log_t::log(cf_log_t::Error, "Rules processing: ", exception_text(e));
                                    self->finish_call(std::current_exception());
                                }
                            });
    if (!reading)
        reduce();
}

// Where the text conditions' searches go when they do not fit the loop.
const off_loop_t& processing_t::off_loop() { return text_.off_loop(jobs(), message_); }

const std::shared_ptr<workers::pool_t::queue_t>& processing_t::jobs()
{
    if (!jobs_)
        jobs_ = host_.worker_pool().make_queue();
    return jobs_;
}

void processing_t::reduce()
{
    reductor_.start();
    if (finish_ == &processing_t::async_finish_processing)
        finish_ = &processing_t::sync_finish_processing;
}

bool processing_t::use_prefilters(prefilter_wait_t* wait)
{
    const auto& rules = task_.rule_set->shared_source();
    if (message_)
        text_.text()->use_prefilter(text_prefilter(rules, wait));
    if (task_.mail_from || task_.rcpt_to)
        address_screen_.use_prefilter(envelope_prefilter(rules, wait));
    if (!wait || !wait->waiting())
        return false;
    std::weak_ptr<processing_t> weak = shared_from_this();
    wait->on_ready(host_.get_io_service(), [weak] {
        const auto self = weak.lock();
        if (!self || !self->ending_.wanted())
            return;
        self->prefilter_wait_.cancel();
        try {
            self->use_prefilters(nullptr);
            self->walk();
        } catch (const std::exception& e) {
            cf_log_t::log(cf_log_t::Error, prefix, exception_text(e));
            self->finish_call(std::current_exception());
        }
    });
    return true;
}

// reductor_t::delegate_t

// The reduction deletes through the remainder; the shared rule set itself
// never changes, so rule and condition indexes into it are stable for the
// whole walk, and `write_reduced_rules` only records what remained.

const qz::RuleSet& processing_t::rules() const { return task_.rule_set->source(); }

const qz::Rule& processing_t::rule_at(int rule) { return rules().rule(remainder_->rule_at(rule)); }

const qz::RuleCondition& processing_t::condition_at(int rule, int condition)
{
    return rule_at(rule).condition(remainder_->condition_at(rule, condition));
}

bool processing_t::has_rule(int rule) { return remainder_ && remainder_->rule_at(rule) >= 0; }

bool processing_t::has_condition(int rule, int condition) { return remainder_->condition_at(rule, condition) >= 0; }

// A deleted rule's matches go with it at once, so that a long walk reuses
// their memory instead of holding one element per evaluated condition: the
// elements, emptied, wait for the next conditions (a walk over thousands of
// rules would otherwise allocate and free one for each).
void processing_t::drop_matches(int rule_index)
{
    if (rule_index < 0 || static_cast<std::size_t>(rule_index) >= task_.rule_matches.size())
        return;
    auto& list = task_.rule_matches[static_cast<std::size_t>(rule_index)];
    for (message_matches_t& element : list) {
        element.first.clear();
        element.second.clear();
    }
    spare_matches_.splice(spare_matches_.end(), list);
}

message_matches_t& processing_t::new_matches(int rule_index)
{
    auto& list = task_.rule_matches[static_cast<std::size_t>(rule_index)];
    if (spare_matches_.empty())
        list.emplace_back();
    else
        list.splice(list.end(), spare_matches_, spare_matches_.begin());
    return list.back(); // list elements stay in place
}

void processing_t::remove_rule(int rule)
{
    const int index = remainder_->rule_at(rule);
    remainder_->remove_rule(rule);
    drop_matches(index);
}

void processing_t::truncate_rules(int from)
{
    for (int position = from, index = remainder_->rule_at(position); index >= 0;
         index = remainder_->rule_at(++position))
        drop_matches(index);
    remainder_->truncate_rules(from);
}

void processing_t::remove_condition(int rule, int condition) { remainder_->remove_condition(rule, condition); }

bool processing_t::is_negative(int rule, int condition) { return condition_at(rule, condition).negative(); }

void processing_t::write_reduced_rules()
{
    if (!remainder_)
        return;
    // The matches of the remaining rules, in the order of the reduced list.
    // Sized to what remains: an idle task keeps it until its next message.
    std::vector<std::list<message_matches_t>> matches;
    matches.reserve(remainder_->rule_count());
    remainder_->for_each_rule([&](int rule) {
        if (static_cast<std::size_t>(rule) < task_.rule_matches.size())
            matches.push_back(std::move(task_.rule_matches[static_cast<std::size_t>(rule)]));
    });
    task_.rule_matches = std::move(matches);
    task_.rule_set->keep(*remainder_);
    remainder_.reset();
}

bool processing_t::is_terminal_action(int rule)
{
    const qz::RuleAction& action = rule_at(rule).action();
    if (!has_mail_use(action)) {
        cf_log_t::log(cf_log_t::Warning, prefix, "no use for action: ", log_cut(action.ShortDebugString()));
        return false;
    }
    return is_final_action(action);
}

// Head actions

bool processing_t::apply_head_action()
{
    const int head = remainder_ ? remainder_->rule_at(0) : -1;
    if (head < 0)
        return false;
    const qz::RuleAction& action = rules().rule(head).action();
    if (cf_log_t::enabled(cf_log_t::Debug))
        cf_log_t::log(cf_log_t::Debug, prefix, log_cut(action.ShortDebugString()));
    task_.message.reset();
    bool applied = true;
    switch (action.action_case()) {
    case qz::RuleAction::kRepack:
        if (!message_) {
            applied = false;
            break;
        }
        select_repack_matches(head);
        if (!task_.repack_matches.first.empty() || !task_.repack_matches.second.empty())
            repack_.set_description(action.repack().description());
        break;
    case qz::RuleAction::kRepackAsMatch:
        if (!message_) {
            applied = false;
            break;
        }
        select_repack_matches(head);
        break;
    case qz::RuleAction::kPass:
        applied = pass_finalisation();
        break;
    case qz::RuleAction::kAddHeader:
        if (!message_) {
            applied = false;
            break;
        }
        repack_.header_operations().queue(action.add_header());
        break;
    case qz::RuleAction::kChangeHeader:
        if (!message_) {
            applied = false;
            break;
        }
        repack_.header_operations().queue(action.change_header());
        break;
    case qz::RuleAction::kSetMailTemplatesDir:
        repack_.apply_templates_dir(host_, action.set_mail_templates_dir());
        break;
    default:
        break;
    }
    if (!applied)
        return false;
    if (static_cast<std::size_t>(head) < task_.rule_matches.size()) {
        for (const auto& element : task_.rule_matches[static_cast<std::size_t>(head)]) {
            task_.applied_matches.first.merge(element.first);
            task_.applied_matches.second.merge(element.second);
        }
    }
    return true;
}

} // namespace qd::rules
