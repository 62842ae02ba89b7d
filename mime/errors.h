// The errors the MIME model throws, in one place.
#pragma once

namespace qd::mime {

// boost::system::system_error with EC_SCAN_LIMIT_REACHED and the context
// "mime" ("mime: Scan limit reached"): a walk went deeper than its limit.
[[noreturn]] void throw_scan_limit_reached();

// The parser's bounds on one message (mimetic::max_entity_count,
// mimetic::max_field_count, mimetic::max_nesting_depth): what lies past
// them was never parsed.
enum class parser_bound_t { entities, fields, levels };

// The Warning naming a parser bound that a walk reached.
void log_parser_bound(parser_bound_t bound);

} // namespace qd::mime
