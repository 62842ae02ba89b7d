// Rules engine; see engine.h.
#include "rules/engine.h"

#include "rules/conditions/host.h"
#include "rules/processing.h"
#include "rules/scan_report.h"

#include "framework/log.h"

#include <utility>

namespace qd::rules {

namespace {

enum class outcome_t { none, repacked, rejected, discarded };

// A refusal at the head outranks the repack matches: a message with parts selected for repacking
// that is then rejected gives a rejected incident. Repacked needs a message that passes, by a pass
// rule or because no rule is left.
outcome_t decide_incident(const processing_task_data_t& task, const rule_outcome_t& verdict)
{
    const bool repack = !task.repack_matches.first.empty() || !task.repack_matches.second.empty();
    // No rule left.
    if (verdict.decided && !verdict.action)
        return repack ? outcome_t::repacked : outcome_t::none;
    // The head rule still has conditions.
    if (!verdict.action)
        return outcome_t::none;
    switch (verdict.head_action) {
    case qz::RuleAction::kDiscard:
        return outcome_t::discarded;
    case qz::RuleAction::kBlockAsMatch:
    case qz::RuleAction::kBlockAsBlacklist:
    case qz::RuleAction::kReject:
    case qz::RuleAction::kTempfail:
        return outcome_t::rejected;
    case qz::RuleAction::kPass:
        return repack ? outcome_t::repacked : outcome_t::none;
    // Other actions at the head, such as a repack that was not applied, are no outcome of their
    // own.
    default:
        return outcome_t::none;
    }
}

// The index that the host counts by: 0 for viruses, 1 for URL categories, 2 for spam, and 3 for
// other reasons or none set.
int reason_index(const qz::NetIncident& incident)
{
    switch (incident.mail_incident().reason_case()) {
    case qz::MailIncident::kViruses:
        return 0;
    case qz::MailIncident::kUrlCategories:
        return 1;
    case qz::MailIncident::kSpam:
        return 2;
    default:
        return 3;
    }
}

} // namespace

engine_t::processor_t engine_t::create_processor(frontend_kind_t kind) const
{
    // The function captures the engine's address, so the engine must outlive every copy of it.
    return
        [this, kind](processing_task_data_t* task, const completion_t& completion) { process(kind, task, completion); };
}

void engine_t::process(frontend_kind_t kind, processing_task_data_t* task, const completion_t& completion) const
{
    host_.count_in(kind);
    // The milter keeps one task for the messages of a connection.
    task->clear_outputs();
    // The completion is copied into the closure, because the caller's object may be gone when the
    // processing ends. The task is only pointed to and stays the caller's.
    auto engine_completion = [this, kind, task, completion](const std::exception_ptr& error,
                                                            qd::MimeScanReport&& report) {
        complete(kind, task, completion, error, std::move(report));
    };
    std::make_shared<processing_t>(host_, *task, processing_t::callback_t(std::move(engine_completion)))->start();
}

void engine_t::complete(frontend_kind_t kind, processing_task_data_t* task, const completion_t& completion,
                        const std::exception_ptr& error, qd::MimeScanReport&& report) const
{
    processing_result_t result = read_result(*task, error, std::move(report));
    // Built before the completion, because making it reads the task, and sent after it. With an
    // error no incident is made, so an error outranks what the rules decided.
    std::unique_ptr<qz::NetIncident> incident;
    if (!error) {
        switch (decide_incident(*task, result.verdict)) {
        case outcome_t::repacked:
            incident = host_.make_incident(*task, qz::MailIncident::REPACKED);
            break;
        case outcome_t::rejected:
            incident = host_.make_incident(*task, qz::MailIncident::REJECTED);
            break;
        case outcome_t::discarded:
            incident = host_.make_incident(*task, qz::MailIncident::DISCARDED);
            break;
        case outcome_t::none:
            break;
        }
    }
    report_threats(*task);

    // The front end may release the task from its completion. No rule
    // left, or an unconditional pass at the head.
    const bool passed = task->rule_set && result.verdict.decided && !result.verdict.spam;

    // Without a completion nobody turns the verdict into a reply, so the message counts as an
    // error unless it has an incident.
    if (completion)
        completion(result);
    else
        result.reply_failed = true;

    // The branches exclude each other. A repacked message is not counted as passed, and a rejected
    // one whose reply failed still counts as rejected. A message left undecided, without an error
    // or a failed reply, gets no outcome count.
    if (incident) {
        // Read first, because the incident is moved away when it is sent.
        const int reason = reason_index(*incident);
        if (incident->mail_incident().action() == qz::MailIncident::REPACKED)
            host_.count_repacked(kind, reason);
        else
            host_.count_rejected(kind, reason);
        host_.send_incident(std::move(incident));
    } else if (error || result.reply_failed) {
        host_.count_error(kind);
    } else if (passed) {
        host_.count_passed(kind);
    }
}

// Each part brings its own leading space, so a missing one leaves no gap: with only the sender a@b
// the text is "Message from a@b".
std::string message_identification(const processing_task_data_t& task)
{
    std::string text;
    if (!task.message_id.empty())
        text += " " + task.message_id;
    if (task.mail_from)
        text += " from " + *task.mail_from;
    if (task.rcpt_to && !task.rcpt_to->empty()) {
        text += " to ";
        bool first = true;
        for (const auto& recipient : *task.rcpt_to) {
            if (!first)
                text += ", ";
            text += recipient;
            first = false;
        }
    }
    return text.empty() ? "Unidentified message" : "Message" + text;
}

void report_threats(const processing_task_data_t& task)
{
    if (!cf_log_t::enabled(cf_log_t::Warning))
        return;
    // Built at the first threat and reused for the following lines, so a message without threats
    // does not pay for it.
    boost::optional<std::string> who;
    task.applied_matches.first.for_each([&](const match_t& match) {
        if (!match.threat)
            return;
        if (!who)
            who = message_identification(task);
        collect_viruses(match.threat->report, nullptr, [&](const qz::Virus& virus) {
            cf_log_t::log(cf_log_t::Warning, *who, ": threat found: ", virus.name());
        });
    });
}

} // namespace qd::rules
