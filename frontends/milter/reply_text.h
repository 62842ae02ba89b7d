// Texts that go into an SMTP reply through the milter 'y' reply.
//
// The MTA writes the text into its SMTP reply line: a CR, LF or NUL would
// end or split that line (or the milter string), so each becomes a blank,
// as in the spamd and rspamd replies; and sendmail and libmilter
// read '%' as the start of a format, so a literal '%' is sent doubled. The
// result is at most `max_size` bytes, cut (qd::utf8_cut) before a doubled '%' pair or a
// UTF-8 sequence would be split, so the whole reply line stays under the
// 512 bytes that RFC 5321 allows.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qd::milter {

// Room for "NNN X.Y.Z " and CR LF within a 512-byte reply line.
inline constexpr std::size_t max_reply_text_size = 480;
inline constexpr std::size_t max_extended_code_size = 16;

std::string smtp_reply_text(std::string_view text, std::size_t max_size = max_reply_text_size);

} // namespace qd::milter
