// The table of condition kinds and their evaluators; see processing_kinds.h.
#include "rules/processing_kinds.h"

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

#include "clients/sibling_request.h"
#include "mime/message.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace qd::rules {

// Maps each condition kind to the task input it needs and to a small adapter that unpacks the
// processing's state into the arguments of its evaluator. The dispatch finds a row twice per
// condition: first to test that the input is present, then to call the adapter, which is why the
// adapters dereference the optional envelope fields and the message without checking them. An
// adapter returns either an answer or a task that answers later. Results worth keeping go into the
// processing's scan state, shared between rows of related kinds and turned into rule set variables
// when the message ends without an error.
std::span<const condition_kind_t> condition_kinds()
{
    using input = condition_input_t;
    using condition_t = qz::RuleCondition;

    // The depth of the part walks.
    static constexpr auto depth = [](const processing_t& p) -> unsigned {
        // Being static, the helper lambdas can be used in the row lambdas without a capture; a
        // capture would stop those from converting to the table's plain function pointers.
        return p.task_.scan_options.mail_max_level();
    };
    // The threat conditions take the scan options, with `cure` telling
    // whether some rule may repack.
    static constexpr auto scan_options = [](processing_t& p) {
        // Works on a copy, so setting `cure` for one condition leaves the task's own options as
        // they were. The remainder must already exist; `evaluate_condition` reads it before it
        // dispatches.
        ot::ScanOptions options(p.task_.scan_options);
        options.set_cure(p.remainder_->repacks());
        return options;
    };
    // How long a sibling daemon may take to answer one request.
    static constexpr auto timeout = [](const processing_t& p) {
        return clients::request_timeout(p.task_.scan_options.scan_timeout_ms());
    };

    // Built once, on the first call, and shared by all processings, so a row holds nothing about a
    // message: everything comes in through `p`, `c` and `element`. Each kind has one row, so their
    // order does not change what a lookup finds.
    static const condition_kind_t rows[] = {
        {condition_t::kSmtpMailFromMatch, input::mail_from,
         [](processing_t& p, const condition_t& c, message_matches_t& element) {
             // The three SMTP rows pass the same address screen, which lives as long as the
             // processing and so spans all of its envelope conditions.
             return conditions::evaluate_smtp_mail_from_match(c, *p.task_.mail_from, element.first, &p.address_screen_);
         }},
        {condition_t::kSmtpRcptToMatch, input::rcpt_to,
         [](processing_t& p, const condition_t& c, message_matches_t& element) {
             return conditions::evaluate_smtp_rcpt_to_match(c, *p.task_.rcpt_to, element.first, &p.address_screen_);
         }},
        {condition_t::kSmtpRcptToAllMatch, input::rcpt_to,
         [](processing_t& p, const condition_t& c, message_matches_t& element) {
             return conditions::evaluate_smtp_rcpt_to_all_match(c, *p.task_.rcpt_to, element.first, &p.address_screen_);
         }},
        {condition_t::kHeaderMatch, input::message,
         [](processing_t& p, const condition_t& c, message_matches_t& element) {
             // Header and body searches also get the off-loop route, for text too large to search
             // on the event loop; the part header and attachment name rows below are not given it.
             return conditions::evaluate_header_match(c, *p.message_, *p.text_.text(), element.first, &p.off_loop());
         }},
        {condition_t::kBodyMatch, input::message,
         [](processing_t& p, const condition_t& c, message_matches_t& element) {
             return conditions::evaluate_body_match(c, depth(p), *p.message_, *p.text_.text(), element.first,
                                                    &p.off_loop());
         }},
        {condition_t::kBodyPartHeaderMatch, input::message,
         [](processing_t& p, const condition_t& c, message_matches_t& element) {
             return conditions::evaluate_body_part_header_match(p.host_.get_io_service(), c, *p.message_, element.first,
                                                                depth(p), p.text_.text().get());
         }},
        {condition_t::kAttachmentNameMatch, input::message,
         [](processing_t& p, const condition_t& c, message_matches_t& element) {
             return conditions::evaluate_attachment_name_match(c, *p.message_, element.first, depth(p),
                                                               p.text_.text().get());
         }},
        // The list takes the address as sent: a mapped client is held by
        // its IPv4 network and by the IPv6 ones (::/0 holds every client).
        {condition_t::kSrcIpInList, input::client_address,
         [](processing_t& p, const condition_t& c, message_matches_t& element) {
             return conditions::evaluate_src_ip_in_list(
                 c, conditions::parse_client_address_as_sent(p.task_.client_address->address()), element.first);
         }},
        {condition_t::kSrcIpLookup, input::client_address,
         [](processing_t& p, const condition_t& c, message_matches_t& element) {
             // Unlike the list row above, this uses the parser that does not keep the address as
             // sent, so the two calls are not interchangeable. A throw here is caught in
             // `evaluate_condition` and ends the processing with that error.
             return conditions::evaluate_src_ip_lookup(
                 c, p.host_.melvid_proxy(), conditions::parse_client_address(p.task_.client_address->address()),
                 element.first, timeout(p));
         }},
        {condition_t::kTotalSpamScoreGt, input::message,
         [](processing_t& p, const condition_t& c, message_matches_t& element) {
             // Both spam score rows hand over the same optional score, so the two comparisons work
             // on one value per message. If it is still empty at the end, no spam score variable
             // is added.
             return conditions::evaluate_total_spam_score_gt(c, p.host_, *p.message_, p.scans_.spam_score,
                                                             element.first, timeout(p));
         }},
        {condition_t::kTotalSpamScoreLt, input::message,
         [](processing_t& p, const condition_t& c, message_matches_t& element) {
             return conditions::evaluate_total_spam_score_lt(c, p.host_, *p.message_, p.scans_.spam_score,
                                                             element.first, timeout(p));
         }},
        {condition_t::kThreatCategoryInList, input::message,
         [](processing_t& p, const condition_t& c, message_matches_t& element) {
             // `block_unchecked` is the same flag that decides in `error_ending` whether a failed
             // message still passes finalisation.
             return conditions::evaluate_threat_category_in_list(c, p.host_.scan_engine(), *p.message_,
                                                                 p.scans_.ke_cache, element.first, scan_options(p),
                                                                 p.task_.block_unchecked);
         }},
        // A text that is no address throws: an evaluation error.
        {condition_t::kSrcIpDnsxlInList, input::client_address,
         [](processing_t& p, const condition_t& c, message_matches_t& element) {
             return conditions::evaluate_src_ip_dnsxl_in_list(
                 c, p.host_.get_dnsxl_engine(), conditions::parse_client_address(p.task_.client_address->address()),
                 element.first, p.scans_.src_ip_dnsxl_reports);
         }},
        {condition_t::kUrlHostDnsxlInList, input::message,
         [](processing_t& p, const condition_t& c, message_matches_t& element) {
             // The URLs come from the message's text cache, which the URL category rows read too.
             return conditions::evaluate_url_host_dnsxl_in_list(c, p.host_.get_dnsxl_engine(), *p.message_,
                                                                p.scans_.url_host_dnsxl_reports, element.first,
                                                                depth(p), p.text_.text()->body_urls());
         }},
        {condition_t::kUrlCategoryInList, input::message,
         [](processing_t& p, const condition_t& c, message_matches_t& element) {
             // The URL category rows are the ones that fill both halves of the element: `first`
             // takes the entity matches, `second` the header matches.
             return conditions::evaluate_url_category_in_list(c, p.host_.get_kuv_proxy(), *p.message_,
                                                              p.scans_.kuv_cache, element.first, element.second,
                                                              depth(p), p.text_.text()->body_urls());
         }},
        // The lookup forms: MelviD's answer lines name the categories, and
        // the list form is evaluated with them. The continuation runs
        // inside the lookup task, which the processing owns while it runs.
        {condition_t::kThreatCategoryLookup, input::message,
         [](processing_t& p, const condition_t& c, message_matches_t& element) {
             // The answer arrives after this adapter has returned, so the match set must stay in
             // place until then: the continuation writes through this reference. The flags are
             // copied instead, which leaves the continuation independent of `c`.
             match_set_t& matches = element.first;
             const bool negative = c.negative();
             const bool block = p.task_.block_unchecked;
             // Fixes `cure` when the lookup starts; rules removed while the answer is awaited do
             // not change it.
             ot::ScanOptions options = scan_options(p);
             return conditions::detail::make_lookup_evaluation(
                 p.host_.melvid_proxy(), c.threat_category_lookup(),
                 [&p, &matches, negative, options = std::move(options), block](const melvid::lines_t& lines) {
                     // The message and the threat cache are reached through `p` when the answer
                     // comes, not captured. Holding a shared pointer to the processing instead
                     // would form a cycle, as the processing owns the running task.
                     return conditions::evaluate_threat_category_answer(lines, negative, p.host_.scan_engine(),
                                                                        *p.message_, p.scans_.ke_cache, matches,
                                                                        options, block);
                 },
                 timeout(p));
         }},
        {condition_t::kUrlCategoryLookup, input::message,
         [](processing_t& p, const condition_t& c, message_matches_t& element) {
             match_set_t& entity_matches = element.first;
             match_set_t& header_matches = element.second;
             const bool negative = c.negative();
             // The depth is taken now, whereas the body URLs are asked for only once the answer is
             // in.
             const unsigned walk_depth = depth(p);
             return conditions::detail::make_lookup_evaluation(
                 p.host_.melvid_proxy(), c.url_category_lookup(),
                 [&p, &entity_matches, &header_matches, negative, walk_depth](const melvid::lines_t& lines) {
                     // The condition built from the answer lines is a temporary, gone when this
                     // return completes. From here the path is that of the list form, with the
                     // same category cache, so its reports reach the variables in the same way.
                     return conditions::evaluate_url_category_in_list(
                         conditions::make_url_category_condition(lines, negative), p.host_.get_kuv_proxy(), *p.message_,
                         p.scans_.kuv_cache, entity_matches, header_matches, walk_depth, p.text_.text()->body_urls());
                 },
                 timeout(p));
         }},
    };
    return rows;
}

// A linear search: `kSrcIpLookup`, for example, is found at the ninth row. A condition with
// nothing set has no row either and gives null, which `is_applicable` logs as not implemented and
// answers with false, while `dispatch` throws.
const condition_kind_t* find_condition_kind(qz::RuleCondition::ConditionCase kind)
{
    const std::span<const condition_kind_t> rows = condition_kinds();
    const auto row =
        std::find_if(rows.begin(), rows.end(), [kind](const condition_kind_t& r) { return r.kind == kind; });
    // The pointer leads into the static table, so it stays valid after the local span is gone.
    return row == rows.end() ? nullptr : &*row;
}

} // namespace qd::rules
