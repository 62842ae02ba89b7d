// Condition evaluators of the message text, the parts and the envelope.
// Each returns the raw result of its test (before `negative`) and records
// in the given match set exactly when that result differs from `negative`:
// the matched pattern with `negative` unset, an empty match with it set.
#pragma once

#include "rules/conditions/evaluation.h"
#include "rules/conditions/matches.h"

#include "rules.pb.h"

#include <boost/asio/io_service.hpp>

#include <google/protobuf/repeated_field.h>

#include <string>

namespace qd::mime {
class message_t;
}

namespace qd::rules {
class message_text_t;
class address_screen_t;
struct off_loop_t;
} // namespace qd::rules

namespace qd::rules::conditions {

using recipients_t = google::protobuf::RepeatedPtrField<std::string>;

// Top-level header fields, "<lower name>: <decoded text>", first matching
// field only; message-level match. Throws on a bad pattern.
// The subjects and bodies come from the message's text cache.
// With `off_loop`, the searches that do not fit the message's share of the
// loop run there (the answer then comes from a task).
evaluation_result_t evaluate_header_match(const qz::RuleCondition& condition, mime::message_t& message,
                                          message_text_t& text, match_set_t& matches,
                                          const off_loop_t* off_loop = nullptr);
// Decoded text bodies converted from their charset; a match per entity.
// `off_loop` as for evaluate_header_match.
evaluation_result_t evaluate_body_match(const qz::RuleCondition& condition, unsigned max_depth,
                                        mime::message_t& message, message_text_t& text, match_set_t& matches,
                                        const off_loop_t* off_loop = nullptr);
// Header fields of every entity; asynchronous (answers through the I/O
// service so that `stop` can drop it).
// With `text`, the message's text cache, each subject is scanned once per
// message by the rule set's prefilter, and patterns it rules out are not
// searched (the answers stay the same).
evaluation_result_t evaluate_body_part_header_match(boost::asio::io_service& io_service,
                                                    const qz::RuleCondition& condition, mime::message_t& message,
                                                    match_set_t& matches, unsigned max_depth,
                                                    message_text_t* text = nullptr);
// File names of attachments (Content-Disposition attachment or inline);
// `text` as above.
evaluation_result_t evaluate_attachment_name_match(const qz::RuleCondition& condition, mime::message_t& message,
                                                   match_set_t& matches, unsigned max_depth,
                                                   message_text_t* text = nullptr);

// The envelope conditions; with `screen`, the rule set's envelope
// prefilter and this message's scans (the answers stay the same).
evaluation_result_t evaluate_smtp_mail_from_match(const qz::RuleCondition& condition, const std::string& mail_from,
                                                  match_set_t& matches, address_screen_t* screen = nullptr);
evaluation_result_t evaluate_smtp_rcpt_to_match(const qz::RuleCondition& condition, const recipients_t& rcpt_to,
                                                match_set_t& matches, address_screen_t* screen = nullptr);
evaluation_result_t evaluate_smtp_rcpt_to_all_match(const qz::RuleCondition& condition, const recipients_t& rcpt_to,
                                                    match_set_t& matches, address_screen_t* screen = nullptr);

} // namespace qd::rules::conditions
