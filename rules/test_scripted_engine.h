// Test support: a scripted stand-in for the rules engine, for the tests of
// the front-end clients that run it.
#pragma once

#include "rules/engine.h"
#include "rules/processing.h"
#include "rules/task.h"
#include "rules/test_host.h"

#include "ostk_client_ipc.pb.h"

#include <boost/optional.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qd::rules::testing {

// Stands in for the rules engine. The processor records what the task held
// when processing started, takes the message text out of the task as the
// engine does (into `received` when the task asks to keep it) and attaches
// a processing; `finish` plays the end of that
// processing: `script` reduces the rule set (and may leave a changed
// message), the processing is detached and the completion called with the
// result read from the task and `error`, unless the client stopped the
// processing first.
class scripted_engine_t {
public:
    struct seen_t {
        std::string client_address;
        std::string helo;
        std::string mail;
        std::vector<std::string> rcpt;
        std::string message;
        std::string rules;
        // The shared rule set the task's view is over, kept alive here.
        shared_rule_set_t source;
        bool block_unchecked = false;
        bool keep_received = false;
    };

    test_host_t host;
    std::function<void(processing_task_data_t&)> script = [](processing_task_data_t&) {};
    std::exception_ptr error;
    std::vector<seen_t> seen;
    boost::optional<bool> result;

    engine_t::processor_t processor()
    {
        return [this](processing_task_data_t* task, const engine_t::completion_t& completion) {
            seen_t s;
            if (task->client_address)
                s.client_address = task->client_address->address() + ":" + std::to_string(task->client_address->port());
            s.helo = task->helo.value_or("(none)");
            s.mail = task->mail_from.value_or("(none)");
            if (task->rcpt_to)
                s.rcpt.assign(task->rcpt_to->begin(), task->rcpt_to->end());
            s.message = task->message.value_or("(none)");
            if (task->rule_set) {
                s.rules = text_of(*task->rule_set);
                s.source = task->rule_set->shared_source();
            }
            s.block_unchecked = task->block_unchecked;
            s.keep_received = task->keep_received;
            seen.push_back(s);
            if (task->keep_received && task->message)
                task->received = std::move(*task->message);
            task->message.reset();
            task_ = task;
            completion_ = completion;
            // Never started: it only stands attached to the task.
            processing_ =
                std::make_shared<processing_t>(host, *task, [](const std::exception_ptr&, qd::MimeScanReport&&) {});
            task->processing = processing_;
        };
    }

    bool running() const { return task_ && processing_ && task_->processing == processing_; }

    // False when the processing was stopped (nothing is called then).
    bool finish()
    {
        if (!running())
            return false;
        script(*task_);
        task_->processing.reset();
        processing_.reset();
        result = complete(completion_, *task_, error);
        return true;
    }

    // Calls `completion` as the engine does when the processing of `task`
    // ended with `error`; false when the front end's reply was not the
    // verdict.
    static bool complete(const engine_t::completion_t& completion, const processing_task_data_t& task,
                         const std::exception_ptr& error = {})
    {
        processing_result_t processed = read_result(task, error, qd::MimeScanReport());
        completion(processed);
        return !processed.reply_failed;
    }

private:
    processing_task_data_t* task_ = nullptr;
    std::shared_ptr<processing_t> processing_;
    engine_t::completion_t completion_;
};

} // namespace qd::rules::testing
