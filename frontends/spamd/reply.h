// Replies of the spamd front end, as the bytes spamc reads.
//
// Sans-I/O: each function builds one whole reply from a verdict; the
// endpoint writes it with one write and closes the connection after it.
// Every reply starts with the status line "SPAMD/1.5 <code> <text>\r\n"; a
// verdict reply goes on with the "Spam: <true|false> ; <score> / <threshold>"
// line, an optional "Message: " line, and, for every command but CHECK, a
// "Content-length" line counting exactly the bytes after the empty line that
// ends the reply header. spamc reads the header up to that empty line, then
// checks the content against the announced length (a mismatch fails the
// request), and in full-message and --headers modes it replaces the mail
// with what it received: PROCESS therefore always carries the whole message
// (the original one when the rules left it unchanged), and HEADERS a header
// block with its empty line, onto which spamc splices the body it sent.
// The error replies (PONG aside) are the status line alone, as spamd writes
// them: spamc -x then fails (exit 74, EX_IOERR) and hands no mail back.
//
// The "Message: " text is one header line: CR, LF and NUL are replaced by
// spaces so that a rule's description can never add or end reply lines, and
// it is cut to at most `max_message_text_size` bytes, before a UTF-8
// sequence that would be split.
#pragma once

#include "spamd.pb.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qd::spamd {

// spamc reads each reply header line into an 8 KiB buffer and gives up on a
// longer line, reporting no verdict at all (exit 0 even with -x); a rule's
// description needs far less than this.
inline constexpr std::size_t max_message_text_size = 1024;

// spamc reads at most 20 characters for the score and for the threshold and
// fails the whole reply on a longer one; scores beyond this bound are written
// as the bound (NaN as 0), which is still far beyond any threshold.
inline constexpr float max_reply_score = 1e9f;

// The status codes of the error replies (sysexits values).
inline constexpr int ex_unavailable_code = 69;
inline constexpr int ex_config_code = 78;

// The report text of REPORT and REPORT_IFSPAM.
inline constexpr std::string_view spam_report_text = "The message is recognized as malicious";
inline constexpr std::string_view clean_report_text = "The message is clean";
// The one symbol a SYMBOLS reply lists.
inline constexpr std::string_view symbol_text = "TAVRI_SYMBOL";

struct verdict_t {
    bool spam = false;
    float score = 0.0f;
    float threshold = 1.0f;
    std::string message; // text of the "Message: " line; none when empty
};

// The verdict of a decided rule set: the threshold is 0 for spam and 1
// otherwise; the score is the rule set's `total_spam_score` when it has one,
// else 1 for spam and 0 otherwise. `message` is the reject or tempfail
// description, or empty.
verdict_t make_verdict(bool spam, std::optional<float> total_spam_score, std::string message = {});

// Fixed replies.
std::string pong_reply();         // "SPAMD/1.5 0 PONG\r\n"
std::string config_error_reply(); // "SPAMD/1.5 78 EX_CONFIG\r\n"
std::string unavailable_reply();  // "SPAMD/1.5 69 EX_UNAVAILABLE\r\n"

// "SPAMD/1.5 0 EX_OK\r\n", the "Spam: " line and the "Message: " line when
// there is a text; no empty line.
std::string verdict_head(const verdict_t& verdict);

// The verdict replies, one per reply type.
std::string check_reply(const verdict_t& verdict);
std::string symbols_reply(const verdict_t& verdict);
std::string report_reply(const verdict_t& verdict);
// The REPORT reply for spam; for a clean message the verdict head with
// "Content-length: 0" and no report.
std::string report_ifspam_reply(const verdict_t& verdict);
// `message` is the whole message to hand back: the processed one when the
// rules changed it, else the one received.
std::string process_reply(const verdict_t& verdict, std::string_view message);
// The same made in `message`'s own buffer (no copy when it has the room).
std::string process_reply_in_place(const verdict_t& verdict, std::string&& message);
// The header block of `message` (see `header_block`) as content.
std::string headers_reply(const verdict_t& verdict, std::string_view message);

// The header fields of `message` with the empty line after them: everything
// up to and including the first "\r\n\r\n" or "\n\n", the same rule by which
// spamc finds the body that it splices onto a HEADERS reply. A message
// without such an empty line is all header: it is returned whole, followed by
// an empty line in the style of its last line end (CR LF when it has none,
// after a CR LF ending its last line); an empty message gives "\r\n".
std::string header_block(std::string_view message);

// The body of `message` as spamc splices it: what follows the header block,
// or nothing when there is no empty line.
std::string_view body_of(std::string_view message);

// Whether the reply to `type` is made from the received message (PROCESS,
// HEADERS): only then is it kept while the message is processed.
bool reply_reads_received(ReplyType type);

// The reply to a verdict command. `received` is the message of the request
// (an unchanged PROCESS reply is made in its buffer), `changed` the message
// as the rules left it when they changed it, or null.
// Returns no reply when the reply type cannot carry the change: a changed
// message under CHECK, SYMBOLS, REPORT or REPORT_IFSPAM, a changed body under
// HEADERS (spamc would splice the old body under the new header fields), or
// a value outside the reply types; the client then answers EX_CONFIG.
std::optional<std::string> verdict_reply(ReplyType type, const verdict_t& verdict, std::string received,
                                         const std::string* changed);

} // namespace qd::spamd
