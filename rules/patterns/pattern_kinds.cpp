// The table of the kinds of patterns; see pattern_kinds.h.
#include "rules/patterns/pattern_kinds.h"

#include <algorithm>

namespace qd::rules {

// The span refers to a static array, so it and pointers to its rows stay valid after the call.
std::span<const pattern_kind_t> pattern_kinds()
{
    using syntax = pattern_syntax_t;
    using condition_t = qz::RuleCondition;

    // Each lambda captures nothing, so it converts to the plain function pointer in the row. The
    // spelled-out reference return type is needed: a deduced one would return the list by value
    // and not convert. The reference points into the condition passed in and must not outlive it.
    static const pattern_kind_t rows[] = {
        {condition_t::kHeaderMatch, "header_match", syntax::text,
         [](const condition_t& c) -> const qz::StringList& { return c.header_match(); }},
        {condition_t::kBodyMatch, "body_match", syntax::text,
         [](const condition_t& c) -> const qz::StringList& { return c.body_match(); }},
        {condition_t::kBodyPartHeaderMatch, "body_part_header_match", syntax::text,
         [](const condition_t& c) -> const qz::StringList& { return c.body_part_header_match(); }},
        {condition_t::kAttachmentNameMatch, "attachment_name_match", syntax::text,
         [](const condition_t& c) -> const qz::StringList& { return c.attachment_name_match(); }},
        {condition_t::kSmtpMailFromMatch, "smtp_mail_from_match", syntax::address,
         [](const condition_t& c) -> const qz::StringList& { return c.smtp_mail_from_match(); }},
        {condition_t::kSmtpRcptToMatch, "smtp_rcpt_to_match", syntax::address,
         [](const condition_t& c) -> const qz::StringList& { return c.smtp_rcpt_to_match(); }},
        {condition_t::kSmtpRcptToAllMatch, "smtp_rcpt_to_all_match", syntax::address,
         [](const condition_t& c) -> const qz::StringList& { return c.smtp_rcpt_to_all_match(); }},
    };
    return rows;
}

// A linear search over the few rows. A kind without a row, such as CONDITION_NOT_SET, reaches the
// end and gives null.
const pattern_kind_t* find_pattern_kind(qz::RuleCondition::ConditionCase kind)
{
    const auto rows = pattern_kinds();
    const auto it =
        std::find_if(rows.begin(), rows.end(), [kind](const pattern_kind_t& row) { return row.kind == kind; });
    // Gives the address of the row in the static table itself, not of a copy.
    return it == rows.end() ? nullptr : &*it;
}

} // namespace qd::rules
