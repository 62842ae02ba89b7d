// Compiled patterns kept across messages.
//
// Every message is reduced over its own copy of a rule set, but the
// patterns of a rule set are the same from one message to the next, and
// compiling a pattern costs far more than matching it once. Patterns are
// therefore compiled once per distinct text and kept here, keyed by kind
// and text. Only successful compiles are kept: a bad pattern fails (and is
// logged) at the same point for every message. The cache is bounded in
// entries and in pattern bytes (native clients send their own rule sets);
// the least recently used patterns leave first.
#pragma once

#include <boost/regex.hpp>
#include <boost/regex/icu.hpp>

#include <cstddef>
#include <memory>
#include <string>

namespace qd::rules {

inline constexpr std::size_t pattern_cache_max_entries = 8192;
inline constexpr std::size_t pattern_cache_max_bytes = 8 * 1024 * 1024;

// The text pattern (see compile_text_pattern), compiled at most once while
// it stays cached; throws as compile_text_pattern does.
std::shared_ptr<const boost::u32regex> cached_text_pattern(const std::string& pattern);
// Whether the text pattern compiles (it is then cached); never throws.
bool text_pattern_compiles(const std::string& pattern);
// The envelope pattern: bytes, perl syntax, case-insensitive; throws
// boost::regex_error.
std::shared_ptr<const boost::regex> cached_address_pattern(const std::string& pattern);
// Whether the envelope pattern compiles (it is then cached); never throws.
bool address_pattern_compiles(const std::string& pattern);

// Entries held now (for tests and statistics).
std::size_t pattern_cache_size();

} // namespace qd::rules
