// One message's input and output for the rules engine, owned by a front
// end's per-client object. The front end fills the envelope, the message
// text, a fresh (unreduced) view of the configuration's shared rule set
// with the message's own variables, the scan options and `block_unchecked`; the processing
// reduces the view (its first rule is the verdict; the shared rule set is
// never changed), leaves the processed text in `message` when the message
// changed, and the matches and Message-ID that the report and the incident
// are built from. Destroying the task, or `stop_processing`, cancels a
// running processing: its completion is never called. So does moving the
// task, either way: a processing stays with the task it was started on.
#pragma once

#include "rules/conditions/matches.h"
#include "rules/message_rule_set.h"

#include "framework/budget_lease.h"

#include "ostk_client_ipc.pb.h"
#include "rules.pb.h"
#include "socket.pb.h"

#include <google/protobuf/repeated_field.h>

#include <boost/optional.hpp>

#include <list>
#include <memory>
#include <string>
#include <vector>

namespace qd::rules {

class processing_t;

class processing_task_data_t {
public:
    processing_task_data_t() = default;
    processing_task_data_t(processing_task_data_t&& other) noexcept;
    processing_task_data_t& operator=(processing_task_data_t&& other) noexcept;
    processing_task_data_t(const processing_task_data_t&) = delete;
    processing_task_data_t& operator=(const processing_task_data_t&) = delete;
    ~processing_task_data_t();

    bool is_processing() const noexcept { return processing != nullptr; }
    void stop_processing();
    // Empties what a processing wrote (the matches and the Message-ID), so
    // that a task kept for every message of a connection starts each
    // message without the previous one's.
    void clear_outputs();

    boost::optional<qz::IPSocket> client_address;
    boost::optional<std::string> helo;
    boost::optional<std::string> mail_from;
    boost::optional<google::protobuf::RepeatedPtrField<std::string>> rcpt_to;
    boost::optional<std::string> message;
    // With `keep_received`, the processing leaves the text it parsed in
    // `received` (moved out of `message`, not copied), for a front end that
    // compares it with the processed text; without, the text is dropped
    // once parsed.
    bool keep_received = false;
    std::string received;
    boost::optional<message_rule_set_t> rule_set;
    ot::ScanOptions scan_options;
    bool block_unchecked = false;
    // The front end's connection the processing leases from, so that its
    // leases count with the connection's against one share; without one
    // (a tool, a test), the installed budget.
    std::shared_ptr<cf_budget_lease_t::account_t> budget_account;
    std::shared_ptr<processing_t> processing;
    message_matches_t applied_matches;
    message_matches_t repack_matches;
    std::vector<std::list<message_matches_t>> rule_matches;
    std::string message_id;
};

} // namespace qd::rules
