// Pieces of reply text that the spamd and rspamd reply writers share. The
// protocol's own words (its status prefix, such as "SPAMD/1.5 ", and its
// line names) stay with the protocol; these functions only assemble them.
//
// Line ends are CR LF. A "Message: " text is one header line: CR, LF and NUL
// become spaces, so that a rule's description can never add or end reply
// lines, and it is cut to a byte limit, before a UTF-8 sequence that the cut
// would split.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qd::request_head {

// "<status_prefix><code> <text>\r\n".
std::string status_line(std::string_view status_prefix, int code, std::string_view text);

// `value` in fixed notation with `precision` decimals, whatever the process
// locale says. Returns false, appending nothing, when it does not fit the
// conversion buffer (never for a float and a precision up to 20).
bool append_fixed(std::string& out, float value, int precision);

// `text` as the rest of one header line, sanitised and cut to `max_size`
// bytes as described above.
void append_line_text(std::string& out, std::string_view text, std::size_t max_size);

// "Message: <text>\r\n" with `text` as by append_line_text; nothing for an
// empty text.
void append_message_line(std::string& out, std::string_view text, std::size_t max_size);

// "Content-length: <size>\r\n\r\n" and the content, `first` then `second`;
// the size counts both.
void append_content(std::string& out, std::string_view first, std::string_view second = {});
// `head`, "Content-length: <size>\r\n\r\n" and `content`, made in
// `content`'s own buffer when it has the room (a received message keeps
// `reply_head_room` bytes free), else in one of the exact size.
std::string with_content_in_place(std::string head, std::string content);
// What a parser reserves beyond an announced message for the head of a
// reply that hands it back (a longer head only costs a copy).
inline constexpr std::size_t reply_head_room = 1536;

// The threshold and score of a decided rule set: the threshold is 0 for spam
// and 1 otherwise; the score is the rule set's `total_spam_score` when it
// has one, else 1 for spam and 0 otherwise.
float verdict_threshold(bool spam);
float verdict_score(bool spam, std::optional<float> total_spam_score);

} // namespace qd::request_head
