// The report translations: language code -> source text -> translation.
#pragma once

#include "rules/templates.h"

namespace qd {

using translations_t = templates::translations_t;

} // namespace qd
