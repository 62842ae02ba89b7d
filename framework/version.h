// The build's version text: four dot-separated numbers, the last a
// ten-digit build stamp.
#pragma once

namespace qd {
extern const char version[];
} // namespace qd
