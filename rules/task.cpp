// Processing task data; see task.h.
#include "rules/task.h"

#include "rules/processing.h"

namespace qd::rules {

// The inputs move, scan options included (they are an input: dropping them
// would scan with the default limits); the outputs start empty.
processing_task_data_t::processing_task_data_t(processing_task_data_t&& other) noexcept { *this = std::move(other); }

processing_task_data_t& processing_task_data_t::operator=(processing_task_data_t&& other) noexcept
{
    if (this != &other) {
        // A running processing reads and writes the task it was started
        // on: it does not follow the move. Either task's is cancelled, as
        // on destruction, before its inputs go.
        stop_processing();
        other.stop_processing();
        client_address = std::move(other.client_address);
        helo = std::move(other.helo);
        mail_from = std::move(other.mail_from);
        rcpt_to = std::move(other.rcpt_to);
        message = std::move(other.message);
        keep_received = other.keep_received;
        rule_set = std::move(other.rule_set);
        scan_options = std::move(other.scan_options);
        block_unchecked = other.block_unchecked;
        budget_account = std::move(other.budget_account);
    }
    return *this;
}

processing_task_data_t::~processing_task_data_t()
{
    if (processing)
        processing->cancel();
}

void processing_task_data_t::stop_processing()
{
    if (!processing)
        return;
    processing->cancel();
    processing.reset();
}

void processing_task_data_t::clear_outputs()
{
    applied_matches = message_matches_t{};
    repack_matches = message_matches_t{};
    rule_matches.clear();
    message_id.clear();
    std::string().swap(received);
}

} // namespace qd::rules
