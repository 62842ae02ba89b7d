// Envelope conditions: byte patterns over the sender and the recipients,
// each as the front end stored it and as its canonical mailbox
// (mailbox.h); a message-level match.
#include "rules/conditions/conditions.h"
#include "rules/conditions/mailbox.h"
#include "rules/patterns/text_patterns.h"

namespace qd::rules::conditions {

namespace {

// The text sent first; its canonical mailbox when that differs.
bool search_address(const std::string& address, const google::protobuf::RepeatedPtrField<std::string>& patterns,
                    std::string& matched, address_screen_t* screen)
{
    if (search_address_patterns(address, patterns, matched, screen))
        return true;
    const std::string canonical = canonical_mailbox(address);
    // The second search is skipped when the canonical form is the same text, as it could only
    // repeat the first.
    return canonical != address && search_address_patterns(canonical, patterns, matched, screen);
}

} // namespace

evaluation_result_t evaluate_smtp_mail_from_match(const qz::RuleCondition& condition, const std::string& mail_from,
                                                  match_set_t& matches, address_screen_t* screen)
{
    std::string matched;
    const bool answer = search_address(mail_from, condition.smtp_mail_from_match().item(), matched, screen);
    // A match is due when the raw answer differs from the flag. A negative condition gets here
    // only when no pattern matched, so its match stays empty.
    if (answer != condition.negative()) {
        match_t match;
        if (!condition.negative())
            match.mail_from_regex = matched;
        matches.add(match);
    }
    // The raw answer is returned; the negation is left to the caller.
    return sync_result(answer);
}

evaluation_result_t evaluate_smtp_rcpt_to_match(const qz::RuleCondition& condition, const recipients_t& rcpt_to,
                                                match_set_t& matches, address_screen_t* screen)
{
    std::string matched;
    bool answer = false;
    // The first recipient that matches decides and its pattern is the one recorded. Without
    // recipients the answer is false.
    for (const auto& recipient : rcpt_to) {
        if (search_address(recipient, condition.smtp_rcpt_to_match().item(), matched, screen)) {
            answer = true;
            break;
        }
    }
    if (answer != condition.negative()) {
        match_t match;
        if (!condition.negative())
            match.rcpt_to_regex = matched;
        matches.add(match);
    }
    return sync_result(answer);
}

evaluation_result_t evaluate_smtp_rcpt_to_all_match(const qz::RuleCondition& condition, const recipients_t& rcpt_to,
                                                    match_set_t& matches, address_screen_t* screen)
{
    std::set<std::string> patterns;
    for (const auto& recipient : rcpt_to) {
        std::string matched;
        // One recipient without a match settles the answer, and the patterns gathered so far are
        // dropped.
        if (!search_address(recipient, condition.smtp_rcpt_to_all_match().item(), matched, screen)) {
            if (condition.negative())
                matches.add(match_t{});
            return sync_result(false);
        }
        // A set, so two recipients matched by the same pattern leave one entry.
        patterns.insert(matched);
    }
    // An empty recipient list also arrives here: the loop finds no counterexample, so the answer
    // is true and the recorded set is empty.
    if (!condition.negative()) {
        match_t match;
        match.rcpt_to_all_regex = std::move(patterns);
        matches.add(match);
    }
    return sync_result(true);
}

} // namespace qd::rules::conditions
