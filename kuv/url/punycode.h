// The Punycode transform of RFC 3492 (base 36, tmin 1, tmax 26, skew 38,
// damp 700, initial bias 72, initial n 0x80, delimiter '-'), on unsigned
// 32-bit integers, with the interface and statuses of the RFC's sample
// code. Output goes to caller buffers whose capacity is passed in
// *output_length; on success it receives the count written, otherwise it is
// left unchanged. Nothing is allocated and no NUL is written.
#pragma once

#include <cstdint>

namespace kuv {

enum punycode_status {
    punycode_success = 0,
    punycode_bad_input = 1,
    punycode_big_output = 2,
    punycode_overflow = 3,
};

punycode_status punycode_encode(uint32_t input_length, const uint32_t input[], const unsigned char case_flags[],
                                uint32_t* output_length, char output[]);
punycode_status punycode_decode(uint32_t input_length, const char input[], uint32_t* output_length, uint32_t output[],
                                unsigned char case_flags[]);
uint32_t punycode_adapt(uint32_t delta, uint32_t numpoints, bool firsttime);

} // namespace kuv
