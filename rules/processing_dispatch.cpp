// Processing of one message: which condition kinds apply, and the dispatch
// of each condition to its evaluator, with its answer handed back to the
// reduction; see processing.h.
#include "rules/processing.h"

#include "rules/conditions/address_conditions.h"
#include "rules/conditions/body_search.h"
#include "rules/conditions/conditions.h"
#include "rules/conditions/dnsxl_conditions.h"
#include "rules/conditions/host.h"
#include "rules/conditions/lookup_task.h"
#include "rules/conditions/spam_score_conditions.h"
#include "rules/conditions/threat_conditions.h"
#include "rules/conditions/url_category_conditions.h"
#include "rules/task.h"

#include "framework/burst_log.h"
#include "framework/log_cut.h"
#include "framework/error.h"
#include "framework/exception_text.h"
#include "framework/log.h"
#include "mime/message.h"

#include <cstdint>
#include <map>

namespace qd::rules {

namespace {

const char* const prefix = "Rules processing: ";

const char* word(bool value) { return value ? "true" : "false"; }

// A condition that cannot be evaluated fails for what it asks (a sibling
// down or hostile, a DNS server that does not answer), so every message
// of a flood would log it: each kind of condition has a burst log of its
// own (at most `failure_log_lines` lines per 10 s, then a count). Used on
// the event loop's thread only, where evaluations complete.
constexpr std::uint64_t failure_log_lines = 100;

cf_burst_log_t& failure_log(qz::RuleCondition::ConditionCase kind)
{
    static std::map<int, cf_burst_log_t> logs;
    return logs.try_emplace(static_cast<int>(kind), cf_log_t::Error, cf_burst_log_t::default_window, failure_log_lines)
        .first->second;
}

// The condition kinds this daemon evaluates. The schema's other kinds are
// not for it: they stay in their rule (undecided) and are reported.
bool is_implemented(qz::RuleCondition::ConditionCase kind)
{
    switch (kind) {
    case qz::RuleCondition::kSmtpMailFromMatch:
    case qz::RuleCondition::kSmtpRcptToMatch:
    case qz::RuleCondition::kSmtpRcptToAllMatch:
    case qz::RuleCondition::kHeaderMatch:
    case qz::RuleCondition::kBodyMatch:
    case qz::RuleCondition::kBodyPartHeaderMatch:
    case qz::RuleCondition::kAttachmentNameMatch:
    case qz::RuleCondition::kSrcIpInList:
    case qz::RuleCondition::kSrcIpLookup:
    case qz::RuleCondition::kTotalSpamScoreGt:
    case qz::RuleCondition::kTotalSpamScoreLt:
    case qz::RuleCondition::kThreatCategoryInList:
    case qz::RuleCondition::kSrcIpDnsxlInList:
    case qz::RuleCondition::kUrlHostDnsxlInList:
    case qz::RuleCondition::kUrlCategoryInList:
    case qz::RuleCondition::kThreatCategoryLookup:
    case qz::RuleCondition::kUrlCategoryLookup:
        return true;
    default:
        return false;
    }
}

} // namespace

bool processing_t::is_applicable(int rule, int condition)
{
    const qz::RuleCondition& c = condition_at(rule, condition);
    const auto kind = c.condition_case();
    if (!is_implemented(kind)) {
        cf_log_t::log(cf_log_t::Warning, prefix, "condition not implemented: ", log_cut(c.ShortDebugString()));
        return false;
    }
    switch (kind) {
    case qz::RuleCondition::kSmtpMailFromMatch:
        return task_.mail_from.has_value();
    case qz::RuleCondition::kSmtpRcptToMatch:
    case qz::RuleCondition::kSmtpRcptToAllMatch:
        return task_.rcpt_to.has_value();
    case qz::RuleCondition::kSrcIpInList:
    case qz::RuleCondition::kSrcIpLookup:
    case qz::RuleCondition::kSrcIpDnsxlInList:
        return task_.client_address.has_value();
    default:
        return message_ != nullptr;
    }
}

// One for the whole walk: a text condition runs for every rule, and taking
// the queue, the cache and the message again for each would cost more than
// a condition the prefilter rules out.
const off_loop_t& processing_t::off_loop()
{
    if (!off_loop_ || off_loop_->text != message_text_ || off_loop_->message != message_) {
        off_loop_.reset();
        off_loop_.emplace(off_loop_t{jobs(), message_text_, loop_share_, message_});
    }
    return *off_loop_;
}

evaluation_result_t processing_t::dispatch(const qz::RuleCondition& condition, message_matches_t& element)
{
    // The depth of the part walks; the threat conditions take the scan
    // options, with `cure` telling whether some rule may repack.
    const unsigned depth = task_.scan_options.mail_max_level();
    auto scan_options = [this] {
        ot::ScanOptions options(task_.scan_options);
        options.set_cure(remainder_->repacks());
        return options;
    };
    // How long a sibling daemon may take to answer one request.
    const auto timeout = clients::request_timeout(task_.scan_options.scan_timeout_ms());

    switch (condition.condition_case()) {
    case qz::RuleCondition::kSmtpMailFromMatch:
        return conditions::evaluate_smtp_mail_from_match(condition, *task_.mail_from, element.first, &address_screen_);
    case qz::RuleCondition::kSmtpRcptToMatch:
        return conditions::evaluate_smtp_rcpt_to_match(condition, *task_.rcpt_to, element.first, &address_screen_);
    case qz::RuleCondition::kSmtpRcptToAllMatch:
        return conditions::evaluate_smtp_rcpt_to_all_match(condition, *task_.rcpt_to, element.first, &address_screen_);
    case qz::RuleCondition::kHeaderMatch:
        return conditions::evaluate_header_match(condition, *message_, *message_text_, element.first, &off_loop());
    case qz::RuleCondition::kBodyMatch:
        return conditions::evaluate_body_match(condition, depth, *message_, *message_text_, element.first, &off_loop());
    case qz::RuleCondition::kBodyPartHeaderMatch:
        return conditions::evaluate_body_part_header_match(host_.get_io_service(), condition, *message_, element.first,
                                                           depth, message_text_.get());
    case qz::RuleCondition::kAttachmentNameMatch:
        return conditions::evaluate_attachment_name_match(condition, *message_, element.first, depth,
                                                          message_text_.get());
    case qz::RuleCondition::kSrcIpInList:
        // The list takes the address as sent: a mapped client is held by
        // its IPv4 network and by the IPv6 ones (::/0 holds every client).
        return conditions::evaluate_src_ip_in_list(
            condition, conditions::parse_client_address_as_sent(task_.client_address->address()), element.first);
    case qz::RuleCondition::kSrcIpLookup:
        return conditions::evaluate_src_ip_lookup(condition, host_.melvid_proxy(),
                                                  conditions::parse_client_address(task_.client_address->address()),
                                                  element.first, timeout);
    case qz::RuleCondition::kTotalSpamScoreGt:
        return conditions::evaluate_total_spam_score_gt(condition, host_, *message_, spam_score_, element.first,
                                                        timeout);
    case qz::RuleCondition::kTotalSpamScoreLt:
        return conditions::evaluate_total_spam_score_lt(condition, host_, *message_, spam_score_, element.first,
                                                        timeout);
    case qz::RuleCondition::kThreatCategoryInList:
        return conditions::evaluate_threat_category_in_list(condition, host_.scan_engine(), *message_, ke_cache_,
                                                            element.first, scan_options(), task_.block_unchecked);
    case qz::RuleCondition::kSrcIpDnsxlInList:
        // A text that is no address throws: an evaluation error.
        return conditions::evaluate_src_ip_dnsxl_in_list(
            condition, host_.get_dnsxl_engine(), conditions::parse_client_address(task_.client_address->address()),
            element.first, src_ip_dnsxl_reports_);
    case qz::RuleCondition::kUrlHostDnsxlInList:
        return conditions::evaluate_url_host_dnsxl_in_list(condition, host_.get_dnsxl_engine(), *message_,
                                                           url_host_dnsxl_reports_, element.first, depth,
                                                           message_text_->body_urls());
    case qz::RuleCondition::kUrlCategoryInList:
        return conditions::evaluate_url_category_in_list(condition, host_.get_kuv_proxy(), *message_, kuv_cache_,
                                                         element.first, element.second, depth,
                                                         message_text_->body_urls());
    // The lookup forms: MelviD's answer lines name the categories, and the
    // list form is evaluated with them. The continuation runs inside the
    // lookup task, which this processing owns while it runs.
    case qz::RuleCondition::kThreatCategoryLookup: {
        match_set_t& matches = element.first;
        const bool negative = condition.negative();
        const bool block = task_.block_unchecked;
        ot::ScanOptions options = scan_options();
        return conditions::detail::make_lookup_evaluation(
            host_.melvid_proxy(), condition.threat_category_lookup(),
            [this, &matches, negative, options = std::move(options), block](const melvid::lines_t& lines) {
                return conditions::evaluate_threat_category_answer(lines, negative, host_.scan_engine(), *message_,
                                                                   ke_cache_, matches, options, block);
            },
            timeout);
    }
    case qz::RuleCondition::kUrlCategoryLookup: {
        match_set_t& entity_matches = element.first;
        match_set_t& header_matches = element.second;
        const bool negative = condition.negative();
        return conditions::detail::make_lookup_evaluation(
            host_.melvid_proxy(), condition.url_category_lookup(),
            [this, &entity_matches, &header_matches, negative, depth](const melvid::lines_t& lines) {
                return conditions::evaluate_url_category_in_list(
                    conditions::make_url_category_condition(lines, negative), host_.get_kuv_proxy(), *message_,
                    kuv_cache_, entity_matches, header_matches, depth, message_text_->body_urls());
            },
            timeout);
    }
    default:
        // is_applicable admits no other kind.
        throw cf_exception_t(qz::make_error_code(qz::EC_INVALID_STATE), "condition not implemented");
    }
}

void processing_t::evaluate_condition(int rule, int condition, std::function<void(bool)> continuation)
{
    // Indexes into the unchanged rule set, stable while the walk edits.
    const int rule_index = remainder_->rule_at(rule);
    const int condition_index = remainder_->condition_at(rule, condition);
    message_matches_t& element = new_matches(rule_index);
    const qz::RuleCondition& c = rules().rule(rule_index).condition(condition_index);

    evaluation_result_t result;
    try {
        result = dispatch(c, element);
    } catch (const std::exception& e) {
        cf_log_t::log(cf_log_t::Error, prefix, exception_text(e), ", ", log_cut(c.ShortDebugString()));
        error_ending(std::current_exception());
        return;
    }
    result_ = result.value;
    running_ = result.task;
    if (result.value) {
        if (cf_log_t::enabled(cf_log_t::Debug))
            cf_log_t::log(cf_log_t::Debug, prefix, "condition evaluated to ", word(*result.value), ": ",
                          log_cut(c.ShortDebugString()));
        continuation(*result.value);
        return;
    }
    if (!running_) {
        error_ending(std::make_exception_ptr(
            cf_exception_t(qz::make_error_code(qz::EC_INVALID_STATE), "condition gave no answer")));
        return;
    }
    std::weak_ptr<processing_t> weak = shared_from_this();
    running_->start([weak, rule_index, condition_index, continuation](const std::exception_ptr& error, bool value) {
        auto self = weak.lock();
        if (!self || !self->callback_)
            return;
        const qz::RuleCondition& c = self->rules().rule(rule_index).condition(condition_index);
        if (error) {
            failure_log(c.condition_case())
                .log(prefix, "cannot evaluate condition ", log_cut(c.ShortDebugString()), ": ",
                     describe_exception(error));
            self->error_ending(error);
            return;
        }
        if (cf_log_t::enabled(cf_log_t::Debug))
            cf_log_t::log(cf_log_t::Debug, prefix, "condition ", log_cut(c.ShortDebugString()), " evaluated to ",
                          word(value));
        // This runs from an I/O service handler: whatever the rest of the
        // reduction throws ends this processing, not the event loop.
        try {
            continuation(value);
        } catch (const std::exception& e) {
            cf_log_t::log(cf_log_t::Error, prefix, exception_text(e));
            self->finish_call(std::current_exception());
        }
    });
}

} // namespace qd::rules
