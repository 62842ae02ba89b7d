/*
 * Maps a score to atan(score * tan(0.4 pi) / 100) * 2 / pi, so 50 gives atan(1.539) * 0.6366,
 * about 0.633.
 */
#include "clients/antispam/score.h"

#include <bit>
#include <cmath>

namespace qd::antispam {

float normalize_score(std::int64_t score) noexcept
{
    if (score < 0)
        return 0.0f;
    // tan(0.4 pi) / 100: maps 100 to 0.8.
    const float factor = std::bit_cast<float>(std::uint32_t{0x3CFC1FB4});
    const double two_over_pi = std::bit_cast<double>(std::uint64_t{0x3FE45F306DC9C883});
    // The product is rounded to float once, here; the arctangent is then taken in float.
    const float x = static_cast<float>(static_cast<long double>(score) * static_cast<long double>(factor));
    const float y = std::atan(x);
    return static_cast<float>(static_cast<double>(y) * two_over_pi);
}

} // namespace qd::antispam
