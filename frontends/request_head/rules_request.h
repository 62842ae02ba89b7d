// The rules-engine half shared by the spamd and rspamd clients: one request
// per connection, judged by the rules engine, answered with one reply.
//
// Holds the task, the processor and the client's own rule set. `begin`
// takes the request: a request while one is processed is refused (the
// client then stops as a protocol violation); otherwise the task gets the
// message and a fresh copy of the rule set, and `run` starts the processor
// with the client's completion. `complete` reads the engine's result of the
// completed processing: a processing error and an undecided verdict are
// logged here, and a decided verdict comes back with the changed message,
// if the rules changed it. `stop` ends the client: it logs the endpoint's error, stops a running
// processing (whose completion is then never called) and calls the stopped
// callback, at most once.
//
// Debug lines carry the client's prefix (such as "Spamc client("), the
// client's address and "): "; every other line is one a peer can cause at
// will and names the peer instead (`set_peer`): a processing error (with
// the message's Message-ID once parsed), an undecided head rule, a request
// refused, a few per burst for the whole process; the error that ends the
// connection goes through the error log a server gives (`set_error_log`,
// a few lines per burst).
#pragma once

#include "rules/engine.h"
#include "rules/rule_outcome.h"
#include "rules/task.h"

#include "framework/log.h"
#include "net/burst_log.h"

#include "ostk_client_ipc.pb.h"
#include "rules.pb.h"

#include <boost/system/error_code.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace qd::request_head {

class rules_request_t {
public:
    using processor_t = rules::engine_t::processor_t;
    // The client's reply to a completed processing: true when a verdict
    // reply was sent, false for an error reply.
    using completion_t = std::function<bool(const rules::processing_result_t&)>;

    // What a completed processing left.
    struct result_t {
        enum kind_t { failed, undecided, decided } kind = failed;
        rules::rule_outcome_t outcome;
        // The message as the rules changed it, else null; valid until the
        // next request.
        const std::string* changed = nullptr;
    };

    // `log_prefix` must outlive the object (a literal); `owner` is the
    // client whose address the log lines carry.
    rules_request_t(std::string_view log_prefix, const void* owner, processor_t processor,
                    rules::shared_rule_set_t rules, const ot::ScanOptions& scan_options);
    rules_request_t(const rules_request_t&) = delete;
    rules_request_t& operator=(const rules_request_t&) = delete;

    rules::processing_task_data_t& task() { return task_; }
    const qz::RuleSet& rules() const { return *rules_; }

    void set_block_unchecked(bool block) { task_.block_unchecked = block; }
    // Appends the SMTP protocol variable to the rule set of later requests.
    void add_protocol_variable();
    // The text naming the client's peer in log lines.
    void set_peer(std::function<std::string()> peer) { peer_ = std::move(peer); }
    // Where `stop` logs its error; without one, it is logged as it comes.
    void set_error_log(std::shared_ptr<net::stream::burst_log_t> log) { error_log_ = std::move(log); }
    // Called by `stop`, at most once.
    void set_on_stopped(std::function<void()> on_stopped) { on_stopped_ = std::move(on_stopped); }

    // Logs the message size and gives the task the message (taken over,
    // and, with `keep_received`, handed back by the processing for the
    // reply) and a fresh view of the shared rule set; while a processing
    // runs, logs the refusal instead and returns false without changing
    // anything.
    bool begin(std::string& message, bool keep_received);
    // Starts the processor on the task with `completion`. An exception of
    // the processor leaves the call (an empty processor throws
    // std::bad_function_call).
    void run(completion_t completion);
    // Logs a processing error or an undecided verdict and returns what the
    // processing left.
    result_t complete(const rules::processing_result_t& processed) const;
    // The message as received, which the processing handed back (empty
    // after a failed one); taken out of the task.
    std::string take_received() { return std::move(task_.received); }
    // The Warning for a change that the reply type cannot carry.
    void log_unexpected_change(const std::string& reply_type_text) const;
    // A request the client cannot take: logs "protocol violation, stopping",
    // calls `stop_endpoint` (which closes the connection without a reply),
    // then `stop` without an error.
    void stop_as_protocol_violation(const std::function<void()>& stop_endpoint);
    // Logs `reason` when it is an error, stops a running processing and
    // calls the stopped callback once.
    void stop(const boost::system::error_code& reason);

    template <typename... Parts>
    void log(cf_log_t::level_t level, const Parts&... parts) const
    {
        // Debug lines only: the others name the peer (`note`).
        cf_log_t::log(level, log_prefix_, owner_, "): ", parts...);
    }

private:
    std::string peer_prefix() const;
    // Logs `text` after the peer's prefix, through the process's burst log
    // for `level` (Warning or Error).
    void note(cf_log_t::level_t level, const std::string& text) const;

    std::string_view log_prefix_;
    const void* owner_;
    rules::processing_task_data_t task_;
    processor_t processor_;
    rules::shared_rule_set_t rules_;
    bool add_protocol_ = false;
    std::function<void()> on_stopped_;
    std::function<std::string()> peer_;
    std::shared_ptr<net::stream::burst_log_t> error_log_;
};

} // namespace qd::request_head
