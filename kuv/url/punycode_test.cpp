/*
 * Feeds one sample table through the decoder and the encoder in both directions, with and without
 * case flags, then provokes the failure statuses with short hand-made inputs. The length argument
 * is a buffer's capacity before a call and the count written after a successful one, so the tests
 * set it again before they reuse it. ASSERT guards the calls whose output the following lines
 * read, because a failed call leaves nothing meaningful to compare.
 */
#include "kuv/url/punycode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kuv/url/idn.h"

namespace kuv {
namespace {

// RFC 3492 section 7.1 samples (mixed case as printed there, which carries
// the case flags), the Punycode that Python's codec writes for the decoded
// code points (no case flags), and the code points.
struct sample_t {
    // Upper-case letters after the last hyphen are flags, not different digits. The one row where
    // this text differs from plain has "baD" here and "bad" there.
    const char* rfc;
    // Without flags the digits come out in lower case, while basic letters keep the case of their
    // code points, as the P of "Proprostnemluvesky" shows.
    const char* plain;
    // In text order, not in the order of insertion; both the expected result of decoding and the
    // input of the flagless encoding.
    std::vector<uint32_t> points;
};
// The last hyphen is the delimiter, so earlier ones belong to the text, as in
// "Hello-Another-Way--fc4...". Rows without basic code points have no delimiter at all. The last
// row has only basic ones: its text ends in one hyphen and the encoder appends the delimiter as a
// second.
const sample_t samples[] = {
    {"egbpdaj6bu4bxfgehfvwxn",
     "egbpdaj6bu4bxfgehfvwxn",
     {0x644, 0x64a, 0x647, 0x645, 0x627, 0x628, 0x62a, 0x643, 0x644, 0x645, 0x648, 0x634, 0x639, 0x631, 0x628, 0x64a,
      0x61f}},
    {"ihqwcrb4cv8a8dqg056pqjye",
     "ihqwcrb4cv8a8dqg056pqjye",
     {0x4ed6, 0x4eec, 0x4e3a, 0x4ec0, 0x4e48, 0x4e0d, 0x8bf4, 0x4e2d, 0x6587}},
    {"ihqwctvzc91f659drss3x8bo0yb",
     "ihqwctvzc91f659drss3x8bo0yb",
     {0x4ed6, 0x5011, 0x7232, 0x4ec0, 0x9ebd, 0x4e0d, 0x8aaa, 0x4e2d, 0x6587}},
    {"Proprostnemluvesky-uyb24dma41a",
     "Proprostnemluvesky-uyb24dma41a",
     {0x50, 0x72, 0x6f, 0x10d, 0x70, 0x72, 0x6f,  0x73, 0x74, 0x11b, 0x6e,
      0x65, 0x6d, 0x6c, 0x75,  0x76, 0xed, 0x10d, 0x65, 0x73, 0x6b,  0x79}},
    {"4dbcagdahymbxekheh6e0a7fei0b",
     "4dbcagdahymbxekheh6e0a7fei0b",
     {0x5dc, 0x5de, 0x5d4, 0x5d4, 0x5dd, 0x5e4, 0x5e9, 0x5d5, 0x5d8, 0x5dc, 0x5d0,
      0x5de, 0x5d3, 0x5d1, 0x5e8, 0x5d9, 0x5dd, 0x5e2, 0x5d1, 0x5e8, 0x5d9, 0x5ea}},
    {"i1baa7eci9glrd9b2ae1bj0hfcgg6iyaf8o0a1dig0cd",
     "i1baa7eci9glrd9b2ae1bj0hfcgg6iyaf8o0a1dig0cd",
     {0x92f, 0x939, 0x932, 0x94b, 0x917, 0x939, 0x93f, 0x928, 0x94d, 0x926, 0x940, 0x915, 0x94d, 0x92f, 0x94b,
      0x902, 0x928, 0x939, 0x940, 0x902, 0x92c, 0x94b, 0x932, 0x938, 0x915, 0x924, 0x947, 0x939, 0x948, 0x902}},
    {"n8jok5ay5dzabd5bym9f0cm5685rrjetr6pdxa",
     "n8jok5ay5dzabd5bym9f0cm5685rrjetr6pdxa",
     {0x306a, 0x305c, 0x307f, 0x3093, 0x306a, 0x65e5, 0x672c, 0x8a9e, 0x3092, 0x8a71, 0x3057, 0x3066, 0x304f, 0x308c,
      0x306a, 0x3044, 0x306e, 0x304b}},
    {"989aomsvi5e83db1d2a355cv1e0vak1dwrv93d5xbh15a0dt30a5jpsd879ccm6fea98c",
     "989aomsvi5e83db1d2a355cv1e0vak1dwrv93d5xbh15a0dt30a5jpsd879ccm6fea98c",
     {0xc138, 0xacc4, 0xc758, 0xbaa8, 0xb4e0, 0xc0ac, 0xb78c, 0xb4e4, 0xc774, 0xd55c, 0xad6d, 0xc5b4,
      0xb97c, 0xc774, 0xd574, 0xd55c, 0xb2e4, 0xba74, 0xc5bc, 0xb9c8, 0xb098, 0xc88b, 0xc744, 0xae4c}},
    {"b1abfaaepdrnnbgefbaDotcwatmq2g4l",
     "b1abfaaepdrnnbgefbadotcwatmq2g4l",
     {0x43f, 0x43e, 0x447, 0x435, 0x43c, 0x443, 0x436, 0x435, 0x43e, 0x43d, 0x438, 0x43d, 0x435, 0x433,
      0x43e, 0x432, 0x43e, 0x440, 0x44f, 0x442, 0x43f, 0x43e, 0x440, 0x443, 0x441, 0x441, 0x43a, 0x438}},
    {"PorqunopuedensimplementehablarenEspaol-fmd56a",
     "PorqunopuedensimplementehablarenEspaol-fmd56a",
     {0x50, 0x6f, 0x72, 0x71, 0x75, 0xe9, 0x6e, 0x6f, 0x70, 0x75, 0x65, 0x64, 0x65, 0x6e,
      0x73, 0x69, 0x6d, 0x70, 0x6c, 0x65, 0x6d, 0x65, 0x6e, 0x74, 0x65, 0x68, 0x61, 0x62,
      0x6c, 0x61, 0x72, 0x65, 0x6e, 0x45, 0x73, 0x70, 0x61, 0xf1, 0x6f, 0x6c}},
    {"TisaohkhngthchnitingVit-kjcr8268qyxafd2f1b9g",
     "TisaohkhngthchnitingVit-kjcr8268qyxafd2f1b9g",
     {0x54, 0x1ea1, 0x69,   0x73, 0x61, 0x6f, 0x68, 0x1ecd, 0x6b,   0x68, 0xf4, 0x6e, 0x67, 0x74,   0x68, 0x1ec3,
      0x63, 0x68,   0x1ec9, 0x6e, 0xf3, 0x69, 0x74, 0x69,   0x1ebf, 0x6e, 0x67, 0x56, 0x69, 0x1ec7, 0x74}},
    {"3B-ww4c5e180e575a65lsy2b",
     "3B-ww4c5e180e575a65lsy2b",
     {0x33, 0x5e74, 0x42, 0x7d44, 0x91d1, 0x516b, 0x5148, 0x751f}},
    {"-with-SUPER-MONKEYS-pc58ag80a8qai00g7n9n",
     "-with-SUPER-MONKEYS-pc58ag80a8qai00g7n9n",
     {0x5b89, 0x5ba4, 0x5948, 0x7f8e, 0x6075, 0x2d, 0x77, 0x69, 0x74, 0x68, 0x2d, 0x53,
      0x55,   0x50,   0x45,   0x52,   0x2d,   0x4d, 0x4f, 0x4e, 0x4b, 0x45, 0x59, 0x53}},
    {"Hello-Another-Way--fc4qua05auwb3674vfr0b",
     "Hello-Another-Way--fc4qua05auwb3674vfr0b",
     {0x48, 0x65, 0x6c, 0x6c, 0x6f, 0x2d,   0x41,   0x6e,   0x6f,   0x74,   0x68,   0x65,  0x72,
      0x2d, 0x57, 0x61, 0x79, 0x2d, 0x305d, 0x308c, 0x305e, 0x308c, 0x306e, 0x5834, 0x6240}},
    {"2-u9tlzr9756bt3uc0v", "2-u9tlzr9756bt3uc0v", {0x3072, 0x3068, 0x3064, 0x5c4b, 0x6839, 0x306e, 0x4e0b, 0x32}},
    {"MajiKoi5-783gue6qz075azm5e",
     "MajiKoi5-783gue6qz075azm5e",
     {0x4d, 0x61, 0x6a, 0x69, 0x3067, 0x4b, 0x6f, 0x69, 0x3059, 0x308b, 0x35, 0x79d2, 0x524d}},
    {"de-jg4avhby1noc0d", "de-jg4avhby1noc0d", {0x30d1, 0x30d5, 0x30a3, 0x30fc, 0x64, 0x65, 0x30eb, 0x30f3, 0x30d0}},
    {"d9juau41awczczp", "d9juau41awczczp", {0x305d, 0x306e, 0x30b9, 0x30d4, 0x30fc, 0x30c9, 0x3067}},
    {"-> $1.00 <--", "-> $1.00 <--", {0x2d, 0x3e, 0x20, 0x24, 0x31, 0x2e, 0x30, 0x30, 0x20, 0x3c, 0x2d}},
};

TEST(KuvPunycode, Rfc3492Samples)
{
    for (const auto& s : samples) {
        const std::string rfc = s.rfc;
        // 256 entries exceed the longest row in both forms, so capacity plays no part in this
        // test.
        uint32_t points[256];
        unsigned char flags[256];
        uint32_t count = 256;
        ASSERT_EQ(punycode_decode(uint32_t(rfc.size()), rfc.data(), &count, points, flags), punycode_success) << rfc;
        EXPECT_EQ(std::vector<uint32_t>(points, points + count), s.points) << rfc;

        // With the flags decoded, the encoder gives the RFC text back.
        char out[256];
        uint32_t n = sizeof out;
        // The flags must be those of the decode above, since the table does not store them; this
        // makes the call a true round trip.
        ASSERT_EQ(punycode_encode(count, points, flags, &n, out), punycode_success);
        EXPECT_EQ(std::string(out, n), rfc);

        // Without flags: Python's codec output.
        n = sizeof out;
        // Starts from the table's code points instead of the decoded ones, so a decoding error
        // cannot cancel out an encoding error.
        ASSERT_EQ(punycode_encode(uint32_t(s.points.size()), s.points.data(), nullptr, &n, out), punycode_success);
        EXPECT_EQ(std::string(out, n), s.plain);
        // The first decode left the sample's length here, which would otherwise pass for the
        // capacity.
        count = 256;
        ASSERT_EQ(punycode_decode(n, out, &count, points, nullptr), punycode_success);
        EXPECT_EQ(std::vector<uint32_t>(points, points + count), s.points);
    }
}

TEST(KuvPunycode, StatusesAndLimits)
{
    uint32_t points[8];
    uint32_t count = 8;
    // In "a-b", b is digit 1 and the first threshold is also 1. A digit ends a number only when it
    // is below its threshold, so another one is expected and the input is over.
    const std::string bad[] = {"ab\xc3-x", "a-!", "a-b"}; // non-basic, no digit, ends inside a number
    for (const auto& b : bad) {
        count = 8;
        EXPECT_EQ(punycode_decode(uint32_t(b.size()), b.data(), &count, points, nullptr), punycode_bad_input) << b;
        // "a-b" fails after its basic part was accepted, so a count stored too early would show
        // here as something other than 8.
        EXPECT_EQ(count, 8u); // unchanged on failure
    }
    // The basic part alone is longer than the capacity.
    const std::string long_basic = "abcdefghij-";
    // Ten basic code points stand before the delimiter and there is room for eight, so no digit is
    // needed to fail.
    count = 8;
    EXPECT_EQ(punycode_decode(uint32_t(long_basic.size()), long_basic.data(), &count, points, nullptr),
              punycode_big_output);
    // An index that overflows 32 bits.
    const std::string huge = "99999999999";
    // '9' is digit 35, above the largest threshold of 26, so the number never ends by itself. The
    // weights run 1, 35, 1225 and then grow tenfold, and the eighth digit takes the sum past 32
    // bits.
    count = 8;
    EXPECT_EQ(punycode_decode(uint32_t(huge.size()), huge.data(), &count, points, nullptr), punycode_overflow);

    // Encoder: room for a basic code point and the delimiter is needed.
    const uint32_t in[] = {'a', 'b', 0xE9};
    char out[8];
    // With two bytes, 'a' still leaves room for the delimiter, but 'b' would take the last free
    // byte.
    uint32_t n = 2;
    EXPECT_EQ(punycode_encode(3, in, nullptr, &n, out), punycode_big_output);
    EXPECT_EQ(n, 2u);
    n = 8;
    ASSERT_EQ(punycode_encode(3, in, nullptr, &n, out), punycode_success);
    // The delta is (0xE9 - 0x80) * 3 = 315, plus 2 for the a and b passed on the way: 317. With
    // thresholds 1, 1 and 26 that gives the digits 2, 9 and 0, written c, j and a.
    EXPECT_EQ(std::string(out, n), "ab-cja");
    // 0x80 is encoded first so that the distance to the next code point, 0xFFFFFF7E, is multiplied
    // by 2 and no longer fits 32 bits.
    const uint32_t top[] = {0x80, 0xFFFFFFFFu, 0xFFFFFFFFu};
    n = 8;
    EXPECT_EQ(punycode_encode(3, top, nullptr, &n, out), punycode_overflow);
}

} // namespace
} // namespace kuv
