// Log texts of exceptions.
//
// Boost prefixes many of its messages with the qualified name of the
// throwing function ("boost::filesystem::rename: ..."); the daemon's log
// lines drop that prefix, and say "opendir:" where Boost's directory
// iterator says "construct:".
#pragma once

#include <exception>
#include <string>

// The log text of `e`. The result points into `e` (or into a per-thread
// buffer overwritten by the next directory-iterator rewrite on the thread).
const char* exception_text(const std::exception& e) noexcept;

// The log text of whatever `e` holds: `exception_text` of a std::exception,
// "ErrorCode: " and the code's text of a thrown `qz::ErrorCode`, else
// "Unexpected exception".
std::string describe_exception(const std::exception_ptr& e);

// The text of `e` for a reply to an MTA or a client: the error's kind (the
// error code's text, "Connection timed out", "Invalid argument"), after
// the component that failed when the exception names one ("DNSXL: ",
// "mime: "). Never the rest of an exception's text, which may hold what a
// reply must not show: a pattern compiler's message, a path, a sibling's
// address. A component is a context (or, for the daemon's own exceptions,
// the head of the text before ": ") of at most 32 letters, digits, '_',
// '-' and blanks. Exceptions without an error code give "Unexpected
// error"; running out of memory "Not enough memory".
std::string reply_error_text(const std::exception_ptr& e);
