// The rules engine: the one entry through which the front ends have a
// message judged. `create_processor` binds the front end's kind; calling
// the function with a filled task and a completion counts the request,
// starts the processing of the message and, when it ends, reads its result
// from the reduced rule set (rule_outcome.h), decides the incident, logs
// every threat, calls the completion with the result (never from inside
// the call that started the processing), counts the outcome and sends the
// incident.
#pragma once

#include "rules/rule_outcome.h"
#include "rules/task.h"

#include "framework/frontend_kind.h"

#include "mime_scan_report.pb.h"

#include <exception>
#include <functional>
#include <string>

namespace qd::rules {

class host_t;

class engine_t {
public:
    // The front end's completion: turns the result into its reply, and
    // sets `reply_failed` when that reply is not the verdict.
    using completion_t = std::function<void(processing_result_t&)>;
    using processor_t = std::function<void(processing_task_data_t*, const completion_t&)>;

    explicit engine_t(host_t& host) : host_(host) {}
    engine_t(const engine_t&) = delete;
    engine_t& operator=(const engine_t&) = delete;

    processor_t create_processor(frontend_kind_t kind) const;

private:
    void process(frontend_kind_t kind, processing_task_data_t* task, const completion_t& completion) const;
    void complete(frontend_kind_t kind, processing_task_data_t* task, const completion_t& completion,
                  const std::exception_ptr& error, qd::MimeScanReport&& report) const;

    host_t& host_;
};

// Logs at Warning one line per virus of every threat match of `task`'s
// applied entity matches: "<prefix>: threat found: <name>".
void report_threats(const processing_task_data_t& task);

// "Message <id> from <sender> to <recipients>", or "Unidentified message".
std::string message_identification(const processing_task_data_t& task);

} // namespace qd::rules
