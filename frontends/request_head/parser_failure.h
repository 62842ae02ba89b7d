// What the spamd and rspamd request parsers do with an exception caught at
// their entry (a failed allocation, or one that left a delegate operation):
// log it at Error after the parser's prefix and turn it into the error code
// handed to the delegate.
#pragma once

#include <boost/system/error_code.hpp>

#include <exception>

namespace qd::request_head {

// Logs `prefix` followed by the exception's cleaned text and returns the
// code the framework derives from the exception. Never throws: a line that
// cannot be built is dropped.
boost::system::error_code parser_failure(const char* prefix, const std::exception& e) noexcept;

} // namespace qd::request_head
