// The report translations: language code -> source text -> translation.
#pragma once

#include <map>
#include <string>

namespace qd {

using translations_t = std::map<std::string, std::map<std::string, std::string>>;

} // namespace qd
