// Rules-engine half of the spamd and rspamd clients; see rules_request.h.
#include "frontends/request_head/rules_request.h"

#include "framework/log_cut.h"
#include "framework/error.h"
#include "framework/exception_text.h"

#include <utility>

namespace qd::request_head {

rules_request_t::rules_request_t(std::string_view log_prefix, const void* owner, processor_t processor,
                                 rules::shared_rule_set_t rules, const ot::ScanOptions& scan_options)
    : log_prefix_(log_prefix), owner_(owner), processor_(std::move(processor)), rules_(std::move(rules))
{
    task_.scan_options.CopyFrom(scan_options);
}

std::string rules_request_t::peer_prefix() const
{
    return std::string(log_prefix_) + (peer_ ? peer_() : std::string("?")) + "): ";
}

namespace {

// The lines any request can cause, shared by every client of the process
// (the event loop's thread only): a few per burst, then a count.
net::stream::burst_log_t& request_log(cf_log_t::level_t level)
{
    static net::stream::burst_log_t warnings(cf_log_t::Warning, net::stream::burst_log_t::default_window, 5);
    static net::stream::burst_log_t errors(cf_log_t::Error, net::stream::burst_log_t::default_window, 5);
    return level == cf_log_t::Warning ? warnings : errors;
}

} // namespace

void rules_request_t::note(cf_log_t::level_t level, const std::string& text) const
{
    request_log(level).note(peer_prefix() + text);
}

void rules_request_t::add_protocol_variable() { add_protocol_ = true; }

bool rules_request_t::begin(std::string& message, bool keep_received)
{
    log(cf_log_t::Debug, "body: ", message.size(), " bytes");
    if (task_.is_processing()) {
        note(cf_log_t::Error, "Data processing in progress");
        return false;
    }
    task_.message = std::move(message);
    // A reply made from the received message gets back the text the
    // processing parsed instead of the client keeping a copy; for the
    // others it is dropped once parsed.
    task_.keep_received = keep_received;
    // A view of the shared rule set; the protocol is this message's own.
    task_.rule_set.emplace(rules_);
    if (add_protocol_)
        task_.rule_set->add_variable()->set_protocol(qz::SMTP);
    return true;
}

void rules_request_t::run(completion_t completion)
{
    processor_(&task_, [completion = std::move(completion)](rules::processing_result_t& processed) {
        processed.reply_failed = !completion(processed);
    });
}

rules_request_t::result_t rules_request_t::complete(const rules::processing_result_t& processed) const
{
    result_t result;
    if (const std::exception_ptr& error = processed.error) {
        note(cf_log_t::Error,
             "Rule processing: " + (task_.message_id.empty() ? std::string() : "message " + task_.message_id + ": ") +
                 describe_exception(error));
        return result;
    }
    result.outcome = processed.verdict;
    if (!result.outcome.decided) {
        note(cf_log_t::Warning, "Rule set contains unprocessed conditions");
        if (cf_log_t::enabled(cf_log_t::Debug) && task_.rule_set)
            log(cf_log_t::Debug, "Unprocessed conditions: ", log_cut(task_.rule_set->ShortDebugString()));
        result.kind = result_t::undecided;
        return result;
    }
    result.kind = result_t::decided;
    if (task_.message)
        result.changed = &*task_.message;
    return result;
}

void rules_request_t::log_unexpected_change(const std::string& reply_type_text) const
{
    note(cf_log_t::Warning, "Unexpected repack action in rule set for " + reply_type_text);
}

void rules_request_t::stop_as_protocol_violation(const std::function<void()>& stop_endpoint)
{
    note(cf_log_t::Error, "protocol violation, stopping");
    stop_endpoint();
    stop(qz::make_error_code(qz::EC_OK));
}

void rules_request_t::stop(const boost::system::error_code& reason)
{
    if (reason) {
        if (error_log_)
            error_log_->note(peer_prefix() + reason.message());
        else
            note(cf_log_t::Error, reason.message());
    }
    if (task_.is_processing())
        task_.stop_processing();
    if (auto on_stopped = std::exchange(on_stopped_, nullptr))
        on_stopped();
}

} // namespace qd::request_head
