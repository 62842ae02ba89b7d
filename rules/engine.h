// The rules engine: the one entry through which the front ends have a
// message judged. `create_processor` binds the front end's interface
// (0 native, 1 milter, 2 spamd, 3 rspamd); calling the function with a
// filled task and a completion counts the request, starts the processing
// of the message and, when it ends, decides the incident, logs every
// threat, calls the completion (never from inside the call that started
// the processing), counts the outcome and sends the incident.
#pragma once

#include "rules/task.h"

#include "mime_scan_report.pb.h"

#include <exception>
#include <functional>
#include <string>

namespace qd::rules {

class host_t;

class engine_t {
public:
    using completion_t = std::function<bool(const std::exception_ptr&, const qd::MimeScanReport&)>;
    using processor_t = std::function<void(processing_task_data_t*, const completion_t&)>;

    explicit engine_t(host_t& host) : host_(host) {}
    engine_t(const engine_t&) = delete;
    engine_t& operator=(const engine_t&) = delete;

    processor_t create_processor(int interface) const;

private:
    void process(int interface, processing_task_data_t* task, const completion_t& completion) const;
    bool complete(int interface, processing_task_data_t* task, const completion_t& completion,
                  const std::exception_ptr& error, const qd::MimeScanReport& report) const;

    host_t& host_;
};

// Logs at Warning one line per virus of every threat match of `task`'s
// applied entity matches: "<prefix>: threat found: <name>".
void report_threats(const processing_task_data_t& task);

// "Message <id> from <sender> to <recipients>", or "Unidentified message".
std::string message_identification(const processing_task_data_t& task);

} // namespace qd::rules
