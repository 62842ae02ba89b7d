#include "kuv/url/punycode.h"

#include <cstring>

namespace kuv {

namespace {

constexpr uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700, initial_bias = 72, initial_n = 0x80,
                   delimiter = 0x2D, maxint = 0xFFFFFFFFu;

bool basic(uint32_t cp) { return cp < 0x80; }
bool delim(uint32_t cp) { return cp == delimiter; }

// 0-25 from 'a'-'z' or 'A'-'Z', 26-35 from '0'-'9', base for anything else.
uint32_t decode_digit(uint32_t cp)
{
    return cp - 48 < 10 ? cp - 22 : cp - 65 < 26 ? cp - 65 : cp - 97 < 26 ? cp - 97 : base;
}

// 0-25 to 'a'-'z' (upper case when flagged), 26-35 to '0'-'9'.
char encode_digit(uint32_t d, bool flag) { return char(d + 22 + 75 * (d < 26) - ((flag ? 1 : 0) << 5)); }

bool flagged(uint32_t bcp) { return bcp - 65 < 26; }

// A basic letter in upper case when flagged, in lower case otherwise.
char encode_basic(uint32_t bcp, bool flag)
{
    bcp -= (bcp - 97 < 26) << 5;
    return char(bcp + ((!flag && (bcp - 65 < 26)) << 5));
}

uint32_t threshold(uint32_t k, uint32_t bias) { return k <= bias ? tmin : k >= bias + tmax ? tmax : k - bias; }

} // namespace

uint32_t punycode_adapt(uint32_t delta, uint32_t numpoints, bool firsttime)
{
    delta = firsttime ? delta / damp : delta >> 1;
    delta += delta / numpoints;
    uint32_t k = 0;
    for (; delta > ((base - tmin) * tmax) / 2; k += base)
        delta /= base - tmin;
    return k + (base - tmin + 1) * delta / (delta + skew);
}

punycode_status punycode_encode(uint32_t input_length, const uint32_t input[], const unsigned char case_flags[],
                                uint32_t* output_length, char output[])
{
    uint32_t n = initial_n, delta = 0, out = 0, max_out = *output_length, bias = initial_bias;
    for (uint32_t j = 0; j < input_length; ++j) {
        if (basic(input[j])) {
            if (max_out - out < 2)
                return punycode_big_output;
            output[out++] = case_flags ? encode_basic(input[j], case_flags[j]) : char(input[j]);
        }
    }
    uint32_t h = out, b = out;
    if (b > 0)
        output[out++] = char(delimiter);
    while (h < input_length) {
        uint32_t m = maxint;
        for (uint32_t j = 0; j < input_length; ++j)
            if (input[j] >= n && input[j] < m)
                m = input[j];
        if (m - n > (maxint - delta) / (h + 1))
            return punycode_overflow;
        delta += (m - n) * (h + 1);
        n = m;
        for (uint32_t j = 0; j < input_length; ++j) {
            if (input[j] < n) {
                if (++delta == 0)
                    return punycode_overflow;
            }
            if (input[j] == n) {
                uint32_t q = delta;
                for (uint32_t k = base;; k += base) {
                    if (out >= max_out)
                        return punycode_big_output;
                    const uint32_t t = threshold(k, bias);
                    if (q < t)
                        break;
                    output[out++] = encode_digit(t + (q - t) % (base - t), false);
                    q = (q - t) / (base - t);
                }
                output[out++] = encode_digit(q, case_flags && case_flags[j]);
                bias = punycode_adapt(delta, h + 1, h == b);
                delta = 0;
                ++h;
            }
        }
        ++delta;
        ++n;
    }
    *output_length = out;
    return punycode_success;
}

punycode_status punycode_decode(uint32_t input_length, const char input_chars[], uint32_t* output_length,
                                uint32_t output[], unsigned char case_flags[])
{
    auto input = [input_chars](uint32_t j) { return uint32_t(static_cast<unsigned char>(input_chars[j])); };
    uint32_t n = initial_n, out = 0, i = 0, max_out = *output_length, bias = initial_bias;
    uint32_t b = 0;
    for (uint32_t j = 0; j < input_length; ++j)
        if (delim(input(j)))
            b = j;
    if (b > max_out)
        return punycode_big_output;
    for (uint32_t j = 0; j < b; ++j) {
        if (case_flags)
            case_flags[out] = flagged(input(j));
        if (!basic(input(j)))
            return punycode_bad_input;
        output[out++] = input(j);
    }
    for (uint32_t in = b > 0 ? b + 1 : 0; in < input_length; ++out) {
        const uint32_t oldi = i;
        uint32_t w = 1;
        for (uint32_t k = base;; k += base) {
            if (in >= input_length)
                return punycode_bad_input;
            const uint32_t digit = decode_digit(input(in++));
            if (digit >= base)
                return punycode_bad_input;
            if (digit > (maxint - i) / w)
                return punycode_overflow;
            i += digit * w;
            const uint32_t t = threshold(k, bias);
            if (digit < t)
                break;
            if (w > maxint / (base - t))
                return punycode_overflow;
            w *= base - t;
        }
        bias = punycode_adapt(i - oldi, out + 1, oldi == 0);
        if (i / (out + 1) > maxint - n)
            return punycode_overflow;
        n += i / (out + 1);
        i %= out + 1;
        if (out >= max_out)
            return punycode_big_output;
        if (case_flags) {
            std::memmove(case_flags + i + 1, case_flags + i, out - i);
            case_flags[i] = flagged(input(in - 1));
        }
        std::memmove(output + i + 1, output + i, (out - i) * sizeof *output);
        output[i++] = n;
    }
    *output_length = out;
    return punycode_success;
}

} // namespace kuv
