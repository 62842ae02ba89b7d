// The report translations: language code -> source text -> translation.
#pragma once

#include "repack/templates.h"

namespace qd {

using translations_t = templates::translations_t;

} // namespace qd
