// The front end that submits a message, as the statistics number it
// (framework/frontend_kind.h).
#pragma once

#include "framework/frontend_kind.h"

namespace qd {

inline constexpr int native_interface = static_cast<int>(frontend_kind_t::native);
inline constexpr int milter_interface = static_cast<int>(frontend_kind_t::milter);
inline constexpr int spamd_interface = static_cast<int>(frontend_kind_t::spamd);
inline constexpr int rspamd_interface = static_cast<int>(frontend_kind_t::rspamd);

} // namespace qd
