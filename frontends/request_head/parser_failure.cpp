/*
 * Logs a caught exception and maps it to an error code.
 */
#include "frontends/request_head/parser_failure.h"

#include "framework/error.h"
#include "framework/exception_text.h"
#include "framework/log.h"

namespace qd::request_head {

boost::system::error_code parser_failure(const char* prefix, const std::exception& e) noexcept
{
    // Building the text may throw too, and an exception leaving a noexcept function would
    // terminate the process.
    try {
        cf_log_t::log(cf_log_t::Error, prefix, exception_text(e));
    } catch (const std::exception&) {
        cf_log_t::no_memory();
    }
    return exception_to_error_code(&e);
}

} // namespace qd::request_head
