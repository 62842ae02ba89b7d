// The processing of one message: parses the task's text, reduces the
// task's rule set (it is the reduction's delegate), dispatches every
// condition to its evaluator, applies the actions that reach the head of
// the list, adds the scan results to the rule set's variables, builds the
// MIME scan report and hands error and report to the engine completion
// (the report moved out).
//
// It owns one piece per responsibility beside the walk itself (parse,
// reduction and dispatch: processing.cpp, processing_dispatch.cpp): the
// text the conditions read (processing_text.h), the repack path
// (processing_repack.h) and the scan results of its ending
// (processing_endings.h, with the endings in processing_endings.cpp).
//
// The completion is never called from inside `start`: a processing that
// ends there posts its finish; one that ends in an asynchronous
// evaluation's completion finishes there directly. A repack runs before
// the finish on the worker pool, off the loop; the finish follows when
// it is back. `cancel` and the shutdown signal drop the completion (and
// end a repack early); late results find it empty. Evaluations and the
// repack hold only weak references to the processing.
#pragma once

#include "rules/conditions/body_search.h"
#include "rules/conditions/evaluation.h"
#include "rules/conditions/matches.h"
#include "rules/patterns/message_text.h"
#include "rules/processing_endings.h"
#include "rules/processing_kinds.h"
#include "rules/processing_repack.h"
#include "rules/processing_text.h"
#include "rules/reductor.h"
#include "rules/rule_remainder.h"
#include "rules/patterns/rule_set_prefilter.h"
#include "rules/patterns/text_patterns.h"
#include "workers/pool.h"

#include "framework/budget_lease.h"

#include "mime_scan_report.pb.h"

#include <boost/optional.hpp>
#include <boost/signals2/connection.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qd::mime {
class message_t;
}

namespace qd::rules {

class host_t;
class processing_task_data_t;

class processing_t final : public reductor_t::delegate_t, public std::enable_shared_from_this<processing_t> {
public:
    using callback_t = processing_ending_t::callback_t;

    processing_t(host_t& host, processing_task_data_t& task, const callback_t& callback);
    // The same, the completion taken over (no copy of what it holds).
    processing_t(host_t& host, processing_task_data_t& task, callback_t&& callback);
    ~processing_t() override;
    processing_t(const processing_t&) = delete;
    processing_t& operator=(const processing_t&) = delete;

    // Called once, on an object owned by a std::shared_ptr.
    void start();
    void cancel();
    // What this processing holds of the message budget: the parsed model
    // and the text made for the conditions, as measured (the text read
    // ahead once its job is back: until then the cache is the job's).
    std::uint64_t held_bytes() const noexcept
    {
        return held_.size() + (text_.reading() ? 0 : text_.text()->held_bytes());
    }

private:
    // The evaluators of the condition kinds read the processing's state.
    friend std::span<const condition_kind_t> condition_kinds();

    // reductor_t::delegate_t
    bool has_rule(int rule) override;
    bool has_condition(int rule, int condition) override;
    void remove_rule(int rule) override;
    void truncate_rules(int from) override;
    void remove_condition(int rule, int condition) override;
    bool is_terminal_action(int rule) override;
    bool apply_head_action() override;
    bool is_applicable(int rule, int condition) override;
    void evaluate_condition(int rule, int condition, std::function<void(bool)> continuation) override;
    bool is_negative(int rule, int condition) override;
    void finish() override;

    // The shared rule set the task's view is over.
    const qz::RuleSet& rules() const;
    // The rule and the condition at the reduction's positions.
    const qz::Rule& rule_at(int rule);
    const qz::RuleCondition& condition_at(int rule, int condition);
    void drop_matches(int rule_index);
    // An empty element at the end of rule `rule_index`'s matches.
    message_matches_t& new_matches(int rule_index);
    // Records what remained in the task's view of the rule set (once).
    void write_reduced_rules();

    evaluation_result_t dispatch(const qz::RuleCondition& condition, message_matches_t& element);
    // Where the text conditions' searches go when they do not fit the loop.
    const off_loop_t& off_loop();
    // Takes the rule set's prefilter databases; true when the message
    // waits for one being built and goes on from `reduce` once it is.
    bool use_prefilters(prefilter_wait_t* wait);
    // Starts the reduction; a large message's text is read first, off the
    // loop (processing_text.h).
    void walk();
    void reduce();
    // This message's queue on the worker pool: its jobs run in order.
    const std::shared_ptr<workers::pool_t::queue_t>& jobs();
    void error_ending(const std::exception_ptr& error);
    void finish_call(const std::exception_ptr& error);
    void async_finish_processing(const std::exception_ptr& error);
    void sync_finish_processing(const std::exception_ptr& error);
    void add_scan_variables();
    void on_shutdown();

    // The budget leases (processing_lease.cpp): the bytes the parsed model
    // holds; the text cache leases what it makes itself.
    std::uint64_t model_bytes() const;
    // Sizes the model's lease to `bytes`; false (logged) when the budget
    // refuses.
    bool hold(std::uint64_t bytes);
    // A lease of the task's connection (of the installed budget without).
    cf_budget_lease_t task_lease() const;
    // When the budget refused the text cache: logged as a refused model,
    // the processing ends unchecked; true then.
    bool end_if_text_refused();
    static std::exception_ptr budget_refusal();

    // Head actions and finalisation (processing_repack.cpp).
    void select_repack_matches(int rule);
    bool pass_finalisation();
    // Plans the repack on the loop; false (the ending's error set) when
    // that failed.
    bool plan_repack();
    // Logs the failure and makes it the processing's error.
    void repack_failed(const std::exception& e);
    // The repack and what follows it, on the worker pool; the
    // processing then finishes with `error`.
    void start_finalisation(const std::exception_ptr& error);
    void end_finalisation(processing_repack_t::finalisation_t& finalisation);
    void build_report();

    reductor_t reductor_;
    host_t& host_;
    processing_task_data_t& task_;
    // The engine completion, the error a repack left and the report.
    processing_ending_t ending_;
    std::shared_ptr<mime::message_t> message_;
    boost::signals2::scoped_connection shutdown_connection_;
    void (processing_t::*finish_)(const std::exception_ptr&) = &processing_t::async_finish_processing;
    std::shared_ptr<evaluation_t> running_;
    // What the conditions leave for the rule set's variables.
    processing_scans_t scans_;
    // The repack path: what the head actions queue for it, then the
    // repack planned and out on the worker (the message is the worker's
    // until it comes back).
    processing_repack_t repack_;
    boost::optional<rule_remainder_t> remainder_;
    // What the text conditions read; shared with the worker while it
    // reads a large message's text.
    processing_text_t text_;
    std::shared_ptr<workers::pool_t::queue_t> jobs_;
    // Emptied elements of deleted rules' matches, for the next conditions.
    std::list<message_matches_t> spare_matches_;
    address_screen_t address_screen_;
    prefilter_wait_t prefilter_wait_;
    cf_budget_lease_t held_;
};

} // namespace qd::rules
