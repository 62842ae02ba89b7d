/*
 * Reports the two ways a walk over a message can stop short. Passing the depth limit throws and so
 * ends the walk, while reaching a parser bound only writes a Warning and returns to the caller.
 */
#include "mime/errors.h"
#include "framework/error.h"
#include "framework/log.h"
#include <mimetic/parser/itparser.h>
#include <boost/system/system_error.hpp>

namespace qd::mime {

void throw_scan_limit_reached()
{
    throw boost::system::system_error(qz::make_error_code(qz::EC_SCAN_LIMIT_REACHED), "mime");
}

void log_parser_bound(parser_bound_t bound)
{
    // Entities and levels are tested by name, and the last branch takes what remains, so a new
    // enumerator would be logged as header fields until it gets its own branch.
    if (bound == parser_bound_t::entities)
        cf_log_t::log(cf_log_t::Warning, "mime: more than ", unsigned(mimetic::max_entity_count),
                      " parts, the rest is not checked");
    else if (bound == parser_bound_t::levels)
        cf_log_t::log(cf_log_t::Warning, "mime: more than ", unsigned(mimetic::max_nesting_depth),
                      " levels of nesting, the rest is not checked");
    else
        cf_log_t::log(cf_log_t::Warning, "mime: more than ", unsigned(mimetic::max_field_count),
                      " header fields, the rest is not checked");
}

} // namespace qd::mime
