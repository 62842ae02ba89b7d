// Unpredictable numbers for query ids and eviction choices.
//
// Query ids must not be guessable by an off-path attacker (RFC 5452), so
// they come from the kernel's cryptographic generator (getrandom), read in
// small batches. A generator that cannot be read is an environment failure
// and throws std::system_error("getrandom").
#pragma once

#include <cstddef>
#include <cstdint>

namespace qz::dns {

uint16_t random_u16();
// Uniform over [0, n); n must be above 0.
size_t random_index(size_t n);

} // namespace qz::dns
