// Processing task data; see task.h.
#include "rules/task.h"

#include "rules/processing.h"

namespace qd::rules {

processing_task_data_t::processing_task_data_t(processing_task_data_t&& other) noexcept
    : client_address(std::move(other.client_address)), helo(std::move(other.helo)),
      mail_from(std::move(other.mail_from)), rcpt_to(std::move(other.rcpt_to)), message(std::move(other.message)),
      keep_received(other.keep_received), rule_set(std::move(other.rule_set)),
      scan_options(std::move(other.scan_options)), block_unchecked(other.block_unchecked),
      processing(std::move(other.processing))
{
    // The inputs move, scan options included (they are an input: dropping
    // them would scan with the default limits); the outputs start empty.
}

processing_task_data_t& processing_task_data_t::operator=(processing_task_data_t&& other) noexcept
{
    if (this != &other) {
        client_address = std::move(other.client_address);
        helo = std::move(other.helo);
        mail_from = std::move(other.mail_from);
        rcpt_to = std::move(other.rcpt_to);
        message = std::move(other.message);
        keep_received = other.keep_received;
        rule_set = std::move(other.rule_set);
        scan_options = std::move(other.scan_options);
        block_unchecked = other.block_unchecked;
        // A processing this task was running is cancelled, as on destruction.
        if (processing)
            processing->cancel();
        processing = std::move(other.processing);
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
