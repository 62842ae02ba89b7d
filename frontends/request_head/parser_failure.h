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

// Hands the code of `e` (logged as by parser_failure) to the parser's
// `delegate.on_protocol_error`. An exception that leaves that call is logged
// and dropped, so that the delegate is not called again and the caller never
// sees it.
template <typename Delegate>
void report_parser_failure(Delegate& delegate, const char* prefix, const std::exception& e)
{
    const boost::system::error_code code = parser_failure(prefix, e);
    try {
        delegate.on_protocol_error(code);
    } catch (const std::exception& again) {
        parser_failure(prefix, again);
    }
}

} // namespace qd::request_head
