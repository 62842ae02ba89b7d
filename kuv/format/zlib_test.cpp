/*
 * Checks the raw-deflate encoder and decoder against each other and against a stream built with
 * zlib directly, then the JSON reader. The zlib cases cover output spanning several steps,
 * continued streams, failure statuses and the output limit. Inputs are generated from fixed seeds
 * or repeated bytes, so each run sees the same data.
 */
#include "kuv/format/zlib.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

#include "kuv/format/json.h"

namespace trq::utils {
namespace {

std::vector<unsigned char> random_bytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<unsigned char> v(n);
    for (auto& c : v)
        c = static_cast<unsigned char>(rng());
    return v;
}

// The same data with a final block, made with zlib directly.
std::vector<unsigned char> finished_deflate(const std::string& text)
{
    // Window bits of -15 select raw deflate, the format decoder_t is set up for; only the Z_FINISH
    // below makes the stream differ in kind from encoder output.
    z_stream s{};
    deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    std::vector<unsigned char> out(text.size() + 64);
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    s.avail_in = uInt(text.size());
    s.next_out = out.data();
    s.avail_out = uInt(out.size());
    deflate(&s, Z_FINISH);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

TEST(KuvZlib, RoundTripsOfEverySize)
{
    // 9000 random bytes once came out as 8192: output that did not fit in one
    // step must still be collected, by the encoder and by the decoder.
    for (size_t n : {size_t(1), size_t(8192), size_t(9000), size_t(100000)}) {
        const auto input = random_bytes(n, unsigned(n));
        zlib::encoder_t enc;
        const auto packed = enc.encode(input);
        zlib::decoder_t dec;
        EXPECT_EQ(dec.decode(packed), input) << n;
    }
    // Highly compressible: a short blob that inflates to many steps.
    const std::vector<unsigned char> zeros(50000, 0);
    // 50000 bytes need at least seven output steps of 8192, so the decoder must go on after its
    // output room is full even when little input is left.
    zlib::encoder_t enc;
    const auto packed = enc.encode(zeros);
    EXPECT_LT(packed.size(), 1000u);
    zlib::decoder_t dec;
    EXPECT_EQ(dec.decode(packed), zeros);
}

// A size of 0 returns before the stream is touched, so the encoder does not even emit a sync-flush
// marker.
TEST(KuvZlib, EmptyInputGivesEmptyOutput)
{
    zlib::decoder_t dec;
    EXPECT_TRUE(dec.decode(std::string()).empty());
    zlib::encoder_t enc;
    EXPECT_TRUE(enc.encode(std::string()).empty());
}

// The sync flush lets each blob be decoded as soon as it arrives, but the second must go to the
// same decoder, which holds the stream's state. The results are copied because encode and decode
// return a reference to a buffer that the next call overwrites.
TEST(KuvZlib, CallsContinueOneStream)
{
    zlib::encoder_t enc;
    const auto a = enc.encode(std::string("hello, "));
    const auto b = enc.encode(std::string("world"));
    zlib::decoder_t dec2;
    const auto first = dec2.decode(a);
    EXPECT_EQ(std::string(first.begin(), first.end()), "hello, ");
    const auto second = dec2.decode(b);
    EXPECT_EQ(std::string(second.begin(), second.end()), "world");
}

TEST(KuvZlib, Failures)
{
    // The first case ends its stream, which check_status rejects like any status but Z_OK. In the
    // second, the low three bits of 0xff announce a final block of the reserved type 3, which
    // inflate refuses.
    struct {
        std::vector<unsigned char> data;
        int status;
    } cases[] = {
        {finished_deflate("short text"), Z_STREAM_END},
        {{0xff, 0xff, 0xff, 0xff}, Z_DATA_ERROR},
    };
    for (const auto& c : cases) {
        zlib::decoder_t dec;
        try {
            dec.decode(c.data);
            ADD_FAILURE() << "no exception";
        } catch (const zlib::exception_t& e) {
            EXPECT_EQ(e.status(), c.status);
            // Only Z_ERRNO takes the constructor that stores errno, so the error stays 0 here.
            EXPECT_EQ(e.error(), 0);
            EXPECT_STREQ(e.what(), "trq::utils::zlib::decoder_impl_t::decode: deflate failed");
        }
    }
    zlib::encoder_t enc;
    const auto bomb = enc.encode(std::vector<unsigned char>(100000, 'x'));
    zlib::decoder_t dec;
    // The limit is two full output steps; the third step then offers a single byte, and filling it
    // brings the size to 16385 and triggers the throw.
    dec.set_max_output(16384);
    try {
        dec.decode(bomb);
        ADD_FAILURE() << "no exception";
    } catch (const zlib::exception_t& e) {
        EXPECT_EQ(e.status(), Z_BUF_ERROR);
        EXPECT_STREQ(e.what(), "trq::utils::zlib::decoder_impl_t::decode: output limit exceeded");
    }
}

// The limit holds to the byte, also for sizes around the output step.
TEST(KuvZlib, OutputLimitIsExact)
{
    for (size_t size : {size_t(1), size_t(100), zlib::output_step - 1, zlib::output_step, zlib::output_step + 1,
                        3 * zlib::output_step + 7}) {
        zlib::encoder_t enc;
        const auto blob = enc.encode(std::vector<unsigned char>(size, 'y'));
        zlib::decoder_t exact;
        exact.set_max_output(size);
        EXPECT_EQ(exact.decode(blob).size(), size) << size;
        // For size 1 the limit is 0, so one byte is offered and its arrival is the failure; the
        // exact decoder, with limit 1, is offered two and fills one.
        zlib::decoder_t short_by_one;
        short_by_one.set_max_output(size - 1);
        EXPECT_THROW(short_by_one.decode(blob), zlib::exception_t) << size;
    }
}

TEST(KuvJson, ParsesWithComments)
{
    auto v = json::parse(std::string("{ // legal\n \"url\": /* x */ \"http://a\" }"));
    ASSERT_EQ(v->type, json_object);
    ASSERT_EQ(v->u.object.length, 1u);
    EXPECT_STREQ(v->u.object.values[0].name, "url");
    EXPECT_STREQ(v->u.object.values[0].value->u.string.ptr, "http://a");
    // The vector carries no terminating NUL, so the parser has to stop by the length passed.
    const std::vector<unsigned char> bytes{'[', '1', ']'};
    EXPECT_EQ(json::parse(bytes)->type, json_array);
}

TEST(KuvJson, BadTextThrowsTheParserText)
{
    try {
        json::parse(std::string("{\"a\": }"));
        FAIL();
    } catch (const json::exception_t& e) {
        // The wording belongs to the parser library, so the test asks only that there is some.
        EXPECT_FALSE(e.message().empty());
        EXPECT_EQ(std::string(e.what()), e.message());
    }
}

} // namespace
} // namespace trq::utils
