// ULM's integer spam score mapped into [0, 1], as the spam-score conditions
// compare it: 0 for negative scores, 0.8 for 100, approaching 1 for large
// scores (exactly 1 only from about 2e9 on). The arithmetic is fixed to
// single precision so that every build rounds the same way.
#pragma once

#include <cstdint>

namespace qd::antispam {

float normalize_score(std::int64_t score) noexcept;

} // namespace qd::antispam
