#include "framework/version.h"

namespace qd {
const char version[] = "1.0.0.2612210001";
} // namespace qd
