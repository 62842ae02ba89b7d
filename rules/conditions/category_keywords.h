// Keyword matchers for the text lines of a lookup answer: every occurrence
// of a threat-type keyword ("adware", "known_virus", ...) or URL-category
// keyword ("gambling", "free_email", ...) anywhere in the text appends its
// enumeration value. Letters match in either case, other characters
// exactly; occurrences may overlap and come in the order of their end
// position, the shorter keyword first at the same end. No separator is
// needed. Work is linear in the text.
#pragma once

#include <google/protobuf/repeated_field.h>

#include <string>

namespace qd::rules::conditions {

// Both return the number of values appended to `out`.
int match_threat_category_name(const std::string& text, google::protobuf::RepeatedField<int>* out);
int match_url_category_name(const std::string& text, google::protobuf::RepeatedField<int>* out);

} // namespace qd::rules::conditions
